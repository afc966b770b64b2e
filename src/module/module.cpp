// The extension module `pipelines`: four functions, registered in this
// order, with positional arguments only and no docstrings of their own.
// The interpreter lock is held throughout each call.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

using corrshift::kernel_path;
namespace binding = corrshift::binding;

PYBIND11_MODULE(pipelines, m) {
    m.def("_ztest_pipeline_indexed", &binding::ztest_pipeline_indexed<kernel_path::fast>);
    m.def("_score_pipeline_indexed", &binding::score_pipeline_indexed<kernel_path::fast>);
    m.def("_ztest_pipeline_exhaustive", &binding::ztest_pipeline_exhaustive<kernel_path::fast>);
    m.def("_score_pipeline_exhaustive", &binding::score_pipeline_exhaustive<kernel_path::fast>);
}
