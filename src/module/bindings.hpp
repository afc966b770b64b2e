// What ties the engine to the interpreter, shared by the extension modules:
// numpy arrays in as views, numpy arrays out as the results' memory, the
// interrupt check and progress callable as the entries' hooks, the
// interpreter lock as each face holds it, and each entry with the Python
// signature its module shows. The engine's argument errors arrive as
// std::invalid_argument and std::out_of_range, which pybind11 raises as
// ValueError and IndexError.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "../pipelines/corrshift_entry.hpp"
#include "../pipelines/pipelines.hpp"

namespace corrshift::binding {

namespace py = pybind11;

// Arguments: C-contiguous float32 / int32 arrays (the caller's own memory
// when it already is one, a converted copy otherwise).
using float_input = py::array_t<float, py::array::c_style>;
using int_input = py::array_t<int, py::array::c_style>;

// Results: new arrays.
using float_output = py::array_t<float>;
using int_output = py::array_t<int>;
using count_output = py::array_t<uint32_t>;

// Builds the engine's view of a numpy array without copying it: the data pointer, the number of
// dimensions, the extents of at most the first two dimensions and the total element count. For a
// (3, 4) array that gives shape 3 and 4 and size 12; a one-dimensional array of 5 sets only the
// first extent.
template <class T, int Flags>
array_view<T> view_of(const py::array_t<T, Flags>& a) {
    array_view<T> v;
    v.data = a.data();
    v.ndim = a.ndim();
    // The std::min bound stops the copy after two extents even for arrays of higher rank, while
    // size still counts every element.
    for (py::ssize_t d = 0; d < std::min<py::ssize_t>(a.ndim(), 2); ++d) v.shape[d] = a.shape(d);
    v.size = a.size();
    return v;
}

// A new numpy array for each result the engine allocates.
inline raw_buffer numpy_buffer(element type, int64_t rows, int64_t cols) {
    // The argument `zero` only carries the element type into the lambda. A negative cols asks for
    // a one-dimensional array of rows elements, otherwise rows by cols: rows 10 with cols -1 gives
    // shape (10,), rows 10 with cols 3 gives shape (10, 3).
    auto make = [&](auto zero) -> py::array {
        using T = decltype(zero);
        if (cols < 0) return py::array_t<T>(static_cast<py::ssize_t>(rows));
        return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    };
    py::array a;
    // Each engine element kind gets the numpy array of the matching C type, so numpy_of can later
    // reinterpret the same object as py::array_t of that type.
    switch (type) {
        case element::float32:
            a = make(float{});
            break;
        case element::float64:
            a = make(double{});
            break;
        case element::int32:
            a = make(int32_t{});
            break;
        case element::uint32:
            a = make(uint32_t{});
            break;
    }
    // The pointer is read before the array is moved into the shared owner. Moving a py::object
    // hands over its reference, so the memory stays valid for as long as any copy of the returned
    // buffer's owner lives.
    void* data = a.mutable_data();
    return {data, std::make_shared<py::object>(std::move(a))};
}

// The numpy array behind a result of numpy_buffer.
template <class T>
py::array_t<T> numpy_of(const buffer<T>& b) {
    // Precondition: the buffer was made by numpy_buffer, so its owner really holds a py::object.
    // The borrow takes a new reference to that same array, so Python receives the engine's result
    // memory itself, with no copy.
    return py::reinterpret_borrow<py::array_t<T>>(*static_cast<const py::object*>(b.owner.get()));
}

// Runs the interpreter's pending signal handlers; if one raised (Ctrl-C
// raises KeyboardInterrupt), throws so that exception leaves the call as
// is. The caller holds the interpreter lock.
inline void check_signals() {
    // PyErr_CheckSignals returns nonzero with the Python exception already set; error_already_set
    // captures it, so pybind11 raises that same exception, such as KeyboardInterrupt, to the
    // caller.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The `pipelines` module: the lock held throughout, an interrupt check
// before every cycle.
inline entry_hooks classic_hooks() {
    // Only allocate and check_interrupt are set here. poll and unlocked keep their defaults, so
    // nothing in these hooks releases or retakes the lock.
    entry_hooks hooks;
    hooks.allocate = numpy_buffer;
    hooks.check_interrupt = check_signals;
    return hooks;
}

// corrshift's entry: the computation without the lock, which each report
// takes to check for an interrupt and to call `progress` (None: no call).
inline entry_hooks sound_hooks(const py::object& progress) {
    entry_hooks hooks;
    hooks.allocate = numpy_buffer;
    // The callback captures `progress` by reference, so these hooks must not outlive the caller's
    // object. In every corrshift_* function below they are a temporary used only for the length of
    // the one engine call. The lock is retaken because this runs inside the unlocked computation,
    // and both the signal check and the Python call need it.
    hooks.poll = [&progress](int64_t done, int64_t total) {
        const py::gil_scoped_acquire hold;
        check_signals();
        // The interrupt check runs on every report even when progress is None; only the call
        // itself is skipped.
        if (!progress.is_none()) progress(done, total);
    };
    // gil_scoped_release retakes the lock when its scope ends, also when compute throws, so an
    // exception from a poll leaves with the lock held again.
    hooks.unlocked = [](const std::function<void()>& compute) {
        const py::gil_scoped_release release;
        compute();
    };
    return hooks;
}

// true selects the straightforward reference kernels, false the fast ones. corrshift._core always
// passes false.
inline kernel_path path_of(bool reference) { return reference ? kernel_path::reference : kernel_path::fast; }

// ---- The `pipelines` module's four functions ------------------------------

using ztest_tuple = std::tuple<float_output, float_output, float_output, float_output, float_output>;
using score_tuple = std::tuple<float_output, float_output>;
using run_score_tuple = std::tuple<int_output, float_output, float_output>;

// Each overload turns a result into a tuple of the numpy arrays behind its buffers, with no copy.
// The field order here is the tuple order Python sees, e.g. (corr1, corr2, z_diff, p_normal,
// p_permutation) for the z-test.
inline ztest_tuple to_python(const ztest_result& r) {
    return {numpy_of(r.corr1), numpy_of(r.corr2), numpy_of(r.z_diff), numpy_of(r.p_normal),
            numpy_of(r.p_permutation)};
}
inline score_tuple to_python(const score_result& r) { return {numpy_of(r.scores), numpy_of(r.p_permutation)}; }
inline run_score_tuple to_python(const run_score_result& r) {
    return {numpy_of(r.firsts), numpy_of(r.scores), numpy_of(r.p_permutation)};
}

// Templated on the kernel path, so each module registers the instantiation it wants. The braced
// options fill method, alternative, aggregate, permutations and processes in that order; the
// z-test has no aggregate and passes "".
template <kernel_path Path>
ztest_tuple ztest_pipeline_exhaustive(const float_input& data, const int_input& group1, const int_input& group2,
                                      std::string method, std::string alternative, int permutations, int processes) {
    return to_python(corrshift::ztest_pipeline_exhaustive(view_of(data), view_of(group1), view_of(group2),
                                                          {method, alternative, "", permutations, processes}, Path,
                                                          classic_hooks()));
}

// As the exhaustive z-test, with the pair_first and pair_second views passed to the engine ahead
// of the groups.
template <kernel_path Path>
ztest_tuple ztest_pipeline_indexed(const float_input& data, const int_input& pair_first, const int_input& pair_second,
                                   const int_input& group1, const int_input& group2, std::string method,
                                   std::string alternative, int permutations, int processes) {
    return to_python(corrshift::ztest_pipeline_indexed(
        view_of(data), view_of(pair_first), view_of(pair_second), view_of(group1), view_of(group2),
        {method, alternative, "", permutations, processes}, Path, classic_hooks()));
}

// The Python signature takes aggregate before alternative, but the braced options put alternative
// second and aggregate third.
template <kernel_path Path>
score_tuple score_pipeline_exhaustive(const float_input& data, const int_input& group1, const int_input& group2,
                                      std::string method, std::string aggregate, std::string alternative,
                                      int permutations, int processes) {
    return to_python(corrshift::score_pipeline_exhaustive(view_of(data), view_of(group1), view_of(group2),
                                                          {method, alternative, aggregate, permutations, processes},
                                                          Path, classic_hooks()));
}

// The result leads with the int32 array `firsts`, then scores and permutation p-values.
template <kernel_path Path>
run_score_tuple score_pipeline_indexed(const float_input& data, const int_input& pair_first,
                                       const int_input& pair_second, const int_input& group1,
                                       const int_input& group2, std::string method, std::string aggregate,
                                       std::string alternative, int permutations, int processes) {
    return to_python(corrshift::score_pipeline_indexed(
        view_of(data), view_of(pair_first), view_of(pair_second), view_of(group1), view_of(group2),
        {method, alternative, aggregate, permutations, processes}, Path, classic_hooks()));
}

// ---- corrshift's entry ----------------------------------------------------

using counted_ztest_tuple =
    std::tuple<float_output, float_output, float_output, float_output, count_output, count_output>;
using counted_score_tuple = std::tuple<float_output, count_output, count_output>;
using counted_run_score_tuple = std::tuple<int_output, float_output, count_output, count_output>;

// The counted results carry two uint32 arrays, extreme and valid, at the end of each tuple where
// the classic results carry permutation p-values.
inline counted_ztest_tuple to_python(const counted_ztest_result& r) {
    return {numpy_of(r.corr1),    numpy_of(r.corr2),   numpy_of(r.z_diff),
            numpy_of(r.p_normal), numpy_of(r.extreme), numpy_of(r.valid)};
}
inline counted_score_tuple to_python(const counted_score_result& r) {
    return {numpy_of(r.scores), numpy_of(r.extreme), numpy_of(r.valid)};
}
inline counted_run_score_tuple to_python(const counted_run_score_result& r) {
    return {numpy_of(r.firsts), numpy_of(r.scores), numpy_of(r.extreme), numpy_of(r.valid)};
}

// An optional int32 array (None: none), converted as an argument is.
struct optional_ints {
    // Holds the converted array so that the raw pointer inside `view` stays valid for as long as
    // this object lives. Left empty when None was given.
    std::optional<int_input> array;
    int_view view;
    explicit optional_ints(const py::object& value) {
        if (value.is_none()) return;
        array = value.cast<int_input>();
        view = view_of(*array);
    }
    // Null when None was given, otherwise the view of the converted array.
    const int_view* get() const { return array ? &view : nullptr; }
};

// The rows a call of corrshift's entry watches for their losses: None, or
// (positions, losses) of one length; their wins come back with the results
// (see loss_watch.hpp).
struct watched_rows {
    // The converted arrays are kept here because `watch` stores raw pointers into them. So a
    // watched_rows must outlive the engine call that uses its extras.
    std::optional<int_input> positions, losses;
    std::optional<int_output> wins;
    loss_watch watch;

    explicit watched_rows(const py::object& given) {
        if (given.is_none()) return;
        // The given object must unpack as a pair of two arrays that convert to C-contiguous int32.
        auto [p, l] = given.cast<std::pair<int_input, int_input>>();
        // Both arrays must be one-dimensional and of equal length: positions of 3 with losses of 2
        // raise ValueError.
        if (p.ndim() != 1 || l.ndim() != 1 || p.size() != l.size())
            throw std::invalid_argument("watch must be (positions, losses), one-dimensional and of one length");
        positions = std::move(p);
        losses = std::move(l);
        // One int32 slot per watched position; the engine writes the wins into it through the
        // watch.
        wins = int_output(positions->size());
        watch = {positions->data(), losses->data(), wins->mutable_data(), static_cast<int64_t>(positions->size())};
    }
    // The call's extras, watching these rows.
    sound_extras extras(sound_extras given) const {
        // The watch is attached only when rows were given. Otherwise the extras come back exactly
        // as passed.
        if (wins) given.watch = &watch;
        return given;
    }
    // A call's results, with the wins last when rows were watched.
    template <class Tuple>
    py::object results(const Tuple& values) const {
        // With watched rows, wins is appended as one more element: the z-test's six arrays become
        // seven.
        py::tuple t = py::cast(values);
        if (!wins) return std::move(t);
        return t + py::make_tuple(*wins);
    }
    // The dict form used by the groups test puts the wins under the key "watch_wins" instead.
    py::object results(py::dict values) const {
        if (wins) values["watch_wins"] = *wins;
        return std::move(values);
    }
};

// The words of a call, and its extras with the strata converted to int32.
struct sound_arguments {
    // extras.strata ends up pointing into this object's own strata member, so it is valid only
    // while this object lives. Each corrshift_* function keeps the object as a const local through
    // the engine call.
    optional_ints strata;
    option_words words;
    sound_extras extras;
    // threads fills the slot that the classic functions fill with processes.
    sound_arguments(const std::string& method, const std::string& alternative, const std::string& aggregate,
                    int permutations, int threads, const py::object& strata_labels, const sound_extras& given)
        : strata(strata_labels), words{method, alternative, aggregate, permutations, threads}, extras(given) {
        // Null when strata was None, which leaves the extras without strata.
        extras.strata = strata.get();
    }
};

// The views are taken while the lock is still held. During the unlocked computation the arrays
// stay alive through the argument references that the caller holds for the whole call.
inline counted_ztest_tuple corrshift_ztest_exhaustive(const float_input& data, const int_input& group1,
                                                      const int_input& group2, const std::string& method,
                                                      const std::string& alternative, int permutations, int threads,
                                                      const py::object& progress, const py::object& strata,
                                                      const sound_extras& extras, bool reference) {
    // A z-test takes no aggregate, so that word is passed as "".
    const sound_arguments a(method, alternative, "", permutations, threads, strata, extras);
    return to_python(corrshift::corrshift_ztest_exhaustive(view_of(data), view_of(group1), view_of(group2), a.words,
                                                           a.extras, path_of(reference), sound_hooks(progress)));
}

// As the exhaustive z-test, with the pair_first and pair_second views before the groups.
inline counted_ztest_tuple corrshift_ztest_indexed(const float_input& data, const int_input& pair_first,
                                                   const int_input& pair_second, const int_input& group1,
                                                   const int_input& group2, const std::string& method,
                                                   const std::string& alternative, int permutations, int threads,
                                                   const py::object& progress, const py::object& strata,
                                                   const sound_extras& extras, bool reference) {
    const sound_arguments a(method, alternative, "", permutations, threads, strata, extras);
    return to_python(corrshift::corrshift_ztest_indexed(view_of(data), view_of(pair_first), view_of(pair_second),
                                                        view_of(group1), view_of(group2), a.words, a.extras,
                                                        path_of(reference), sound_hooks(progress)));
}

// aggregate comes before alternative here, as in the Python signature; sound_arguments reorders
// them into the option words.
inline counted_score_tuple corrshift_score_exhaustive(const float_input& data, const int_input& group1,
                                                      const int_input& group2, const std::string& method,
                                                      const std::string& aggregate, const std::string& alternative,
                                                      int permutations, int threads, const py::object& progress,
                                                      const py::object& strata, const sound_extras& extras,
                                                      bool reference) {
    const sound_arguments a(method, alternative, aggregate, permutations, threads, strata, extras);
    return to_python(corrshift::corrshift_score_exhaustive(view_of(data), view_of(group1), view_of(group2), a.words,
                                                           a.extras, path_of(reference), sound_hooks(progress)));
}

// Returns the int32 firsts ahead of the scores and both count arrays.
inline counted_run_score_tuple corrshift_score_indexed(const float_input& data, const int_input& pair_first,
                                                       const int_input& pair_second, const int_input& group1,
                                                       const int_input& group2, const std::string& method,
                                                       const std::string& aggregate, const std::string& alternative,
                                                       int permutations, int threads, const py::object& progress,
                                                       const py::object& strata, const sound_extras& extras,
                                                       bool reference) {
    const sound_arguments a(method, alternative, aggregate, permutations, threads, strata, extras);
    return to_python(corrshift::corrshift_score_indexed(view_of(data), view_of(pair_first), view_of(pair_second),
                                                        view_of(group1), view_of(group2), a.words, a.extras,
                                                        path_of(reference), sound_hooks(progress)));
}

// unit_starts is passed right after the two pair arrays and before the groups.
inline counted_score_tuple corrshift_score_units(const float_input& data, const int_input& pair_first,
                                                 const int_input& pair_second, const int_input& unit_starts,
                                                 const int_input& group1, const int_input& group2,
                                                 const std::string& method, const std::string& aggregate,
                                                 const std::string& alternative, int permutations, int threads,
                                                 const py::object& progress, const py::object& strata,
                                                 const sound_extras& extras, bool reference) {
    const sound_arguments a(method, alternative, aggregate, permutations, threads, strata, extras);
    return to_python(corrshift::corrshift_score_units(view_of(data), view_of(pair_first), view_of(pair_second),
                                                      view_of(unit_starts), view_of(group1), view_of(group2), a.words,
                                                      a.extras, path_of(reference), sound_hooks(progress)));
}

// The test across groups: a dict of its arrays (see corrshift_ztest_groups).
inline py::dict corrshift_ztest_groups(const float_input& data, const py::object& pair_first,
                                       const py::object& pair_second, const int_input& columns, const int_input& sizes,
                                       const std::string& method, int permutations, int threads,
                                       const py::object& progress, const py::object& strata,
                                       const sound_extras& extras, bool contrasts, const std::string& aggregate,
                                       const py::object& unit_starts) {
    // The pair arrays and unit_starts are optional here: each None becomes a null pointer to the
    // engine.
    const optional_ints first(pair_first), second(pair_second), starts(unit_starts);
    // The groups test takes no alternative, so that word is "".
    const sound_arguments a(method, "", aggregate, permutations, threads, strata, extras);
    const groups_result r =
        corrshift::corrshift_ztest_groups(view_of(data), first.get(), second.get(), view_of(columns), view_of(sizes),
                                          a.words, a.extras, contrasts, starts.get(), sound_hooks(progress));
    // corr, chi2, extreme and valid are always present.
    py::dict result;
    result["corr"] = numpy_of(r.corr);
    result["chi2"] = numpy_of(r.chi2);
    result["extreme"] = numpy_of(r.extreme);
    result["valid"] = numpy_of(r.valid);
    // The three score arrays are added only when the result reports scores.
    if (r.scores) {
        result["score"] = numpy_of(r.score);
        result["score_extreme"] = numpy_of(r.score_extreme);
        result["score_valid"] = numpy_of(r.score_valid);
    }
    // The three contrast arrays are added only when the result reports contrasts.
    if (r.contrasts) {
        result["contrast_z"] = numpy_of(r.contrast_z);
        result["contrast_extreme"] = numpy_of(r.contrast_extreme);
        result["contrast_valid"] = numpy_of(r.contrast_valid);
    }
    return result;
}

}  // namespace corrshift::binding
