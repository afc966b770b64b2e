// The extension module `corrshift._core`: corrshift's own entry to the
// engine (sound rules, permutation counts, a progress callable). Used by
// the corrshift package; see pipelines/corrshift_entry.hpp. The
// straightforward engine behind the same functions is in the test-only
// extension.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "bindings.hpp"
#include "../stats/classes.hpp"
#include "../stats/fast/kernel_select.hpp"
#include "../stats/fdr.hpp"
#include "../run/permutation.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace binding = corrshift::binding;
using binding::float_input;
using binding::int_input;
using text = const std::string&;

namespace {

// The kernel builds as the selection sees them (corrshift.show_runtime).
py::dict kernel_builds() {
    // Turns the engine's report into a dict for Python, with the CPU features as a name-to-bool
    // mapping.
    const corrshift::kernel_report r = corrshift::report_kernels();
    py::dict features;
    for (const auto& [name, present] : r.cpu_features) features[py::str(name)] = present;
    // An empty string becomes None, so Python sees None when there is no active build or no error
    // to report.
    const auto or_none = [](const std::string& s) -> py::object {
        if (s.empty()) return py::none();
        return py::str(s);
    };
    // The compiled and available lists are converted by pybind11's STL casters, which are included
    // above.
    return py::dict("active"_a = or_none(r.active), "chosen_by"_a = r.chosen_by, "error"_a = or_none(r.error),
                    "compiled"_a = r.compiled, "available"_a = r.available, "cpu_features"_a = features);
}

}  // namespace

// Every array entry follows one pattern. It first builds a watched_rows from `watch`, then packs
// seed, exact, first_cycle and (where offered) between into the extras. It always passes
// reference=false, so the fast kernels run.
PYBIND11_MODULE(_core, m) {
    m.doc() = "corrshift's native entry: differential correlation under sound statistical rules.";
    m.def(
        "ztest_exhaustive",
        [](const float_input& data, const int_input& group1, const int_input& group2, text method, text alternative,
           int permutations, int threads, const py::object& progress, const py::object& strata, uint32_t seed, bool exact, int64_t first_cycle, int64_t between, const py::object& watch) {
            // Declared before the engine call so that the watched arrays, and the wins the engine
            // writes through them, outlive it.
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_ztest_exhaustive(data, group1, group2, method, alternative, permutations,
                                                         threads, progress, strata, w.extras({seed, exact, first_cycle, between}), false));
        },
        "data"_a, "group1"_a, "group2"_a, "method"_a, "alternative"_a, "permutations"_a, "threads"_a,
        "progress"_a = py::none(), "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed,
        "exact"_a = false, "first_cycle"_a = 0, "between"_a = 0, "watch"_a = py::none());
    // The indexed entries take no `between`; the three-value braced extras leave it at its
    // default.
    m.def(
        "ztest_indexed",
        [](const float_input& data, const int_input& pair_first, const int_input& pair_second,
           const int_input& group1, const int_input& group2, text method, text alternative, int permutations,
           int threads, const py::object& progress, const py::object& strata, uint32_t seed, bool exact, int64_t first_cycle, const py::object& watch) {
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_ztest_indexed(data, pair_first, pair_second, group1, group2, method,
                                                      alternative, permutations, threads, progress, strata, w.extras({seed, exact, first_cycle}), false));
        },
        "data"_a, "pair_first"_a, "pair_second"_a, "group1"_a, "group2"_a, "method"_a, "alternative"_a,
        "permutations"_a, "threads"_a, "progress"_a = py::none(), "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed,
        "exact"_a = false, "first_cycle"_a = 0, "watch"_a = py::none());
    // Python order here is aggregate before alternative, matching the binding function.
    m.def(
        "score_exhaustive",
        [](const float_input& data, const int_input& group1, const int_input& group2, text method, text aggregate,
           text alternative, int permutations, int threads, const py::object& progress, const py::object& strata, uint32_t seed, bool exact, int64_t first_cycle, int64_t between, const py::object& watch) {
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_score_exhaustive(data, group1, group2, method, aggregate, alternative,
                                                         permutations, threads, progress, strata, w.extras({seed, exact, first_cycle, between}), false));
        },
        "data"_a, "group1"_a, "group2"_a, "method"_a, "aggregate"_a, "alternative"_a, "permutations"_a, "threads"_a,
        "progress"_a = py::none(), "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed,
        "exact"_a = false, "first_cycle"_a = 0, "between"_a = 0, "watch"_a = py::none());
    // Returns (firsts, scores, extreme, valid), plus wins when watch is given.
    m.def(
        "score_indexed",
        [](const float_input& data, const int_input& pair_first, const int_input& pair_second,
           const int_input& group1, const int_input& group2, text method, text aggregate, text alternative,
           int permutations, int threads, const py::object& progress, const py::object& strata, uint32_t seed, bool exact, int64_t first_cycle, const py::object& watch) {
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_score_indexed(data, pair_first, pair_second, group1, group2, method, aggregate,
                                                      alternative, permutations, threads, progress, strata, w.extras({seed, exact, first_cycle}), false));
        },
        "data"_a, "pair_first"_a, "pair_second"_a, "group1"_a, "group2"_a, "method"_a, "aggregate"_a,
        "alternative"_a, "permutations"_a, "threads"_a, "progress"_a = py::none(), "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed,
        "exact"_a = false, "first_cycle"_a = 0, "watch"_a = py::none());
    // unit_starts comes after the pair arrays; the result has no firsts array.
    m.def(
        "score_units",
        [](const float_input& data, const int_input& pair_first, const int_input& pair_second,
           const int_input& unit_starts, const int_input& group1, const int_input& group2, text method,
           text aggregate, text alternative, int permutations, int threads, const py::object& progress,
           const py::object& strata, uint32_t seed, bool exact, int64_t first_cycle, const py::object& watch) {
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_score_units(data, pair_first, pair_second, unit_starts, group1, group2,
                                                    method, aggregate, alternative, permutations, threads, progress,
                                                    strata, w.extras({seed, exact, first_cycle}), false));
        },
        "data"_a, "pair_first"_a, "pair_second"_a, "unit_starts"_a, "group1"_a, "group2"_a, "method"_a,
        "aggregate"_a, "alternative"_a, "permutations"_a, "threads"_a, "progress"_a = py::none(),
        "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed,
        "exact"_a = false, "first_cycle"_a = 0, "watch"_a = py::none());
    // The groups test fixes exact to false, turns a None aggregate into "" and returns a dict,
    // with "watch_wins" added when rows were watched.
    m.def(
        "ztest_groups",
        [](const float_input& data, const int_input& columns, const int_input& sizes, text method, int permutations,
           int threads, const py::object& progress, const py::object& strata, uint32_t seed, int64_t first_cycle,
           const py::object& pair_first, const py::object& pair_second, bool contrasts,
           const py::object& aggregate, const py::object& unit_starts, const py::object& watch) {
            const binding::watched_rows w(watch);
            return w.results(binding::corrshift_ztest_groups(
                data, pair_first, pair_second, columns, sizes, method, permutations, threads, progress, strata,
                w.extras({seed, false, first_cycle}), contrasts, aggregate.is_none() ? "" : aggregate.cast<std::string>(),
                unit_starts));
        },
        "data"_a, "columns"_a, "sizes"_a, "method"_a, "permutations"_a, "threads"_a, "progress"_a = py::none(),
        "strata"_a = py::none(), "seed"_a = corrshift::kPermutationSeed, "first_cycle"_a = 0,
        "pair_first"_a = py::none(), "pair_second"_a = py::none(), "contrasts"_a = false, "aggregate"_a = py::none(),
        "unit_starts"_a = py::none(), "watch"_a = py::none());
    m.def(
        "bh_qvalues",
        [](const float_input& p, int threads) {
            // The checks run before any allocation, so bad input raises ValueError without
            // touching the engine.
            if (p.ndim() != 1) throw std::invalid_argument("p must be one-dimensional");
            // The count must fit in 32 bits: 4294967296 values or more are rejected.
            if (p.size() >= (py::ssize_t{1} << 32)) throw std::invalid_argument("p must hold fewer than 2**32 values");
            if (threads < 1) throw std::invalid_argument("threads must be at least 1");
            // The float64 result is created while the lock is still held, because making a numpy
            // array needs the interpreter.
            py::array_t<double> q(p.size());
            const float* in = p.data();
            double* out = q.mutable_data();
            const auto n = static_cast<int64_t>(p.size());
            {
                // The lock is released only around the computation. The raw pointers stay valid
                // because p and q are owned by this call.
                const py::gil_scoped_release release;
                corrshift::bh_qvalues(in, n, out, threads);
            }
            return q;
        },
        "p"_a, "threads"_a);
    m.def(
        "change_codes",
        [](const float_input& r1, const float_input& r2, std::pair<float, float> bounds1,
           std::pair<float, float> bounds2, int threads) {
            // r1 and r2 must both be one-dimensional and of equal length; each position gets one
            // int8 code.
            if (r1.ndim() != 1 || r2.ndim() != 1 || r1.size() != r2.size())
                throw std::invalid_argument("r1 and r2 must be one-dimensional and of one length");
            if (threads < 1) throw std::invalid_argument("threads must be at least 1");
            // Allocated under the lock, then filled with the lock released, in the same way as
            // bh_qvalues.
            py::array_t<int8_t> codes(r1.size());
            const float* a = r1.data();
            const float* b = r2.data();
            int8_t* out = codes.mutable_data();
            const auto n = static_cast<int64_t>(r1.size());
            {
                const py::gil_scoped_release release;
                // Each bounds pair is passed on as its (first, second) values in that order.
                corrshift::change_codes(a, b, n, {bounds1.first, bounds1.second}, {bounds2.first, bounds2.second},
                                        out, threads);
            }
            return codes;
        },
        "r1"_a, "r2"_a, "bounds1"_a, "bounds2"_a, "threads"_a);
    // The only entry in this module that takes no arrays; it reports the kernel selection as a
    // dict.
    m.def("kernel_builds", &kernel_builds,
          "The kernel builds: the active one and how it was chosen, those compiled in and those the CPU runs, "
          "and the CPU features they test.");
}
