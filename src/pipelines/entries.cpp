// The native entries: the `pipelines` module's four functions (classic
// rules, permutation p-values as fractions, the progress line) and
// corrshift's (sound rules, the permutation counts, progress through the
// caller's poll). Both check their arguments, parse their option words and
// run the same computations.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compute.hpp"
#include "corrshift_entry.hpp"
#include "inputs.hpp"
#include "kgroups.hpp"
#include "pipelines.hpp"
#include "../run/worker_pool.hpp"
#include "../stats/tally.hpp"

namespace corrshift {

namespace {

// Where a call's permutation counts go: into the storage of its p-value
// array, turned into fractions at the end (classic), or into count arrays
// returned as they are (sound).
struct counts_storage {
    bool counted;  // sound rules: extreme and valid counts; else fractions
    buffer<float> fractions;
    buffer<uint32_t> extreme, valid;

    counts_storage(const buffer_allocator& allocate, int32_t n, statistics rules)
        : counted(rules == statistics::sound) {
        if (counted) {
            extreme = buffer<uint32_t>(allocate, n);
            valid = buffer<uint32_t>(allocate, n);
        } else {
            fractions = buffer<float>(allocate, n);
        }
    }
    fractions_counted_in_place fractions_storage() const { return {fractions.data}; }
    uint32_t* extreme_counts() const { return counted ? extreme.data : fractions_storage().counts(); }
    // The cycles tallied as undefined, turned into the valid ones at the end.
    uint32_t* undefined_counts() const { return counted ? valid.data : nullptr; }
    void finish(int32_t n, int32_t permutations) const {
        if (!counted) {
            fractions_storage().finish(n, permutations);
            return;
        }
        uint32_t* v = valid.data;
        for (int32_t k = 0; k < n; ++k) v[k] = static_cast<uint32_t>(permutations) - v[k];
    }
};

// Runs compute() as the options' runtime asks (see run_options).
template <class Compute>
void run_compute(const run_options& o, const entry_hooks& hooks, Compute&& compute) {
    if (!o.cooperative) {
        compute();
        return;
    }
    worker_pool pool(o.threads);
    const pool_scope scope(pool);
    if (hooks.unlocked)
        hooks.unlocked(compute);
    else
        compute();
}

// The workers of a call over `units` units. The `pipelines` module raises
// its RuntimeError for fewer than one; corrshift's entry has checked its
// thread count already and answers no units with empty results.
int32_t call_threads(const run_options& o, int64_t units) {
    if (o.rules == statistics::sound) return static_cast<int32_t>(std::clamp<int64_t>(units, 1, o.threads));
    return effective_threads(o.threads, units);
}

struct ztest_arrays {
    buffer<float> corr1, corr2, z_diff, p_normal;
    counts_storage counts;
};

ztest_arrays ztest_call(const checked_inputs& in, run_options o, kernel_path path, const entry_hooks& hooks,
                        loss_scan* watch = nullptr) {
    // The process count is used as given (the pair count may be 0).
    o.threads = effective_threads(o.threads, std::numeric_limits<int32_t>::max());
    const int32_t n = in.pairs;
    const buffer_allocator& a = hooks.allocate;
    ztest_arrays r{buffer<float>(a, n), buffer<float>(a, n), buffer<float>(a, n), buffer<float>(a, n),
                   counts_storage(a, n, o.rules)};
    const pair_outputs out{r.corr1.data,    r.corr2.data,              r.z_diff.data,
                           r.p_normal.data, r.counts.extreme_counts(), r.counts.undefined_counts()};
    if (watch != nullptr) watch->bind(out.extreme, out.undefined, true, n);
    run_compute(o, hooks, [&] { compute_ztest(in, o, out, path); });
    r.counts.finish(n, o.permutations);
    return r;
}

struct score_arrays {
    buffer<float> scores;
    counts_storage counts;
};

score_arrays feature_score_call(const checked_inputs& in, run_options o, kernel_path path, const entry_hooks& hooks,
                                loss_scan* watch = nullptr) {
    o.threads = call_threads(o, in.features);
    score_arrays r{buffer<float>(hooks.allocate, in.features), counts_storage(hooks.allocate, in.features, o.rules)};
    const unit_outputs out{r.scores.data, r.counts.extreme_counts(), r.counts.undefined_counts()};
    if (watch != nullptr) watch->bind(out.extreme, out.undefined, true, in.features);
    if (in.features > 0) run_compute(o, hooks, [&] { compute_feature_scores(in, o, out, path); });
    r.counts.finish(in.features, o.permutations);
    return r;
}

struct unit_score_arrays {
    buffer<int32_t> firsts;
    score_arrays units;
};

unit_score_arrays unit_score_call(const checked_inputs& in, const pair_units& runs, run_options o, kernel_path path,
                                  const entry_hooks& hooks, loss_scan* watch = nullptr) {
    const auto g = static_cast<int32_t>(runs.first.size());
    o.threads = call_threads(o, g);
    const buffer_allocator& a = hooks.allocate;
    unit_score_arrays r{buffer<int32_t>(a, g), {buffer<float>(a, g), counts_storage(a, g, o.rules)}};
    std::copy(runs.first.begin(), runs.first.end(), r.firsts.data);
    const unit_outputs out{r.units.scores.data, r.units.counts.extreme_counts(), r.units.counts.undefined_counts()};
    if (watch != nullptr) watch->bind(out.extreme, out.undefined, true, g);
    if (g > 0) run_compute(o, hooks, [&] { compute_unit_scores(in, runs, o, out, path); });
    r.units.counts.finish(g, o.permutations);
    return r;
}

// The options of a `pipelines` call: its words parsed, the progress line
// with the caller's interrupt check.
run_options classic_call(const option_words& words, const entry_hooks& hooks, bool scores = false) {
    run_options o = parse_options(words, statistics::classic, scores);
    o.interrupt = &hooks.check_interrupt;
    return o;
}

}  // namespace

ztest_result ztest_pipeline_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                       const option_words& words, kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, nullptr, nullptr, group1, group2, words.permutations);
    ztest_arrays r = ztest_call(in, classic_call(words, hooks), path, hooks);
    return {r.corr1, r.corr2, r.z_diff, r.p_normal, r.counts.fractions};
}

ztest_result ztest_pipeline_indexed(const float_view& data, const int_view& pair_first, const int_view& pair_second,
                                    const int_view& group1, const int_view& group2, const option_words& words,
                                    kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, &pair_first, &pair_second, group1, group2, words.permutations);
    ztest_arrays r = ztest_call(in, classic_call(words, hooks), path, hooks);
    return {r.corr1, r.corr2, r.z_diff, r.p_normal, r.counts.fractions};
}

score_result score_pipeline_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                       const option_words& words, kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, nullptr, nullptr, group1, group2, words.permutations);
    score_arrays r = feature_score_call(in, classic_call(words, hooks, true), path, hooks);
    return {r.scores, r.counts.fractions};
}

run_score_result score_pipeline_indexed(const float_view& data, const int_view& pair_first,
                                        const int_view& pair_second, const int_view& group1, const int_view& group2,
                                        const option_words& words, kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, &pair_first, &pair_second, group1, group2, words.permutations);
    unit_score_arrays r = unit_score_call(in, decompose_runs(in.pair_first, in.pairs), classic_call(words, hooks, true), path, hooks);
    return {r.firsts, r.units.scores, r.units.counts.fractions};
}

namespace {

// corrshift's progress report: the hooks' poll, at most every
// kReportInterval (and before the first and after the last cycle): short
// cycles do not wait for the interpreter lock each time, and Ctrl-C is
// still answered within the interval.
constexpr std::chrono::milliseconds kReportInterval{20};

cycle_report report_to(const entry_hooks& hooks) {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [&hooks, last](int64_t done, int64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done != 0 && done != total && now - *last < kReportInterval) return;
        *last = now;
        if (hooks.poll) hooks.poll(done, total);
    };
}

// The report of a call that watches rows (`watch` given): the scan of the
// watched rows after every cycle, then the rate-limited report.
cycle_report watched_report(const loss_watch* watch, loss_scan* scan, cycle_report report) {
    if (watch == nullptr) return report;
    return [scan, report = std::move(report)](int64_t done, int64_t total) {
        scan->scan(done);
        report(done, total);
    };
}

// What every call of corrshift's entry sets up after its inputs are checked:
// the sound rules' options with the cooperative runtime, the progress
// report (which scans the watched rows first, after every cycle), the
// aggregate word (scores) and the strata.
struct sound_call {
    loss_scan watch;
    cycle_report report;
    run_options options;

    sound_call(const checked_inputs& in, const option_words& words, const sound_extras& extras,
               const entry_hooks& hooks, bool scores = false)
        : watch(extras.watch), report(watched_report(extras.watch, &watch, report_to(hooks))),
          options(parse_options(words, statistics::sound, scores)) {
        options.report = &report;
        options.cooperative = true;
        options.ascending = true;
        options.seed = extras.seed;
        check_strata(extras.strata, in, options);
        options.every_split = extras.exact;
        if (extras.exact) check_every_split(in, options);
        options.numbered = true;
        options.first_cycle = check_first_cycle(extras.first_cycle, extras.exact, words.permutations);
    }
    sound_call(const sound_call&) = delete;
    sound_call& operator=(const sound_call&) = delete;
};

// The pairs of an exhaustive call of corrshift's entry: all pairs or the
// rectangle of two feature sets. The straightforward path reads the
// rectangle as the list of its pairs (held in `lists` for the call), and its
// per-feature scores by `between` still.
checked_inputs exhaustive_pairs(checked_inputs in, int64_t between, kernel_path path,
                                std::vector<int32_t> (&lists)[2]) {
    check_between(in, between);
    if (path != kernel_path::reference || in.between == 0) return in;
    const int32_t width = in.features - in.between;
    for (int32_t k = 0; k < in.pairs; ++k) {
        lists[0].push_back(k / width);
        lists[1].push_back(in.between + k % width);
    }
    in.pair_first = lists[0].data();
    in.pair_second = lists[1].data();
    return in;
}

counted_ztest_result counted(const ztest_arrays& r) {
    return {r.corr1, r.corr2, r.z_diff, r.p_normal, r.counts.extreme, r.counts.valid};
}

counted_score_result counted(const score_arrays& r) { return {r.scores, r.counts.extreme, r.counts.valid}; }

}  // namespace

counted_ztest_result corrshift_ztest_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                                const option_words& words, const sound_extras& extras,
                                                kernel_path path, const entry_hooks& hooks) {
    std::vector<int32_t> lists[2];
    const checked_inputs in = exhaustive_pairs(
        check_inputs(data, nullptr, nullptr, group1, group2, words.permutations), extras.between, path, lists);
    sound_call call(in, words, extras, hooks);
    return counted(ztest_call(in, call.options, path, hooks, &call.watch));
}

counted_ztest_result corrshift_ztest_indexed(const float_view& data, const int_view& pair_first,
                                             const int_view& pair_second, const int_view& group1,
                                             const int_view& group2, const option_words& words,
                                             const sound_extras& extras, kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, &pair_first, &pair_second, group1, group2, words.permutations);
    sound_call call(in, words, extras, hooks);
    return counted(ztest_call(in, call.options, path, hooks, &call.watch));
}

counted_score_result corrshift_score_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                                const option_words& words, const sound_extras& extras,
                                                kernel_path path, const entry_hooks& hooks) {
    std::vector<int32_t> lists[2];
    const checked_inputs in = exhaustive_pairs(
        check_inputs(data, nullptr, nullptr, group1, group2, words.permutations), extras.between, path, lists);
    sound_call call(in, words, extras, hooks, true);
    return counted(feature_score_call(in, call.options, path, hooks, &call.watch));
}

counted_run_score_result corrshift_score_indexed(const float_view& data, const int_view& pair_first,
                                                 const int_view& pair_second, const int_view& group1,
                                                 const int_view& group2, const option_words& words,
                                                 const sound_extras& extras, kernel_path path,
                                                 const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, &pair_first, &pair_second, group1, group2, words.permutations);
    sound_call call(in, words, extras, hooks, true);
    const unit_score_arrays r =
        unit_score_call(in, decompose_runs(in.pair_first, in.pairs), call.options, path, hooks, &call.watch);
    return {r.firsts, r.units.scores, r.units.counts.extreme, r.units.counts.valid};
}

counted_score_result corrshift_score_units(const float_view& data, const int_view& pair_first,
                                           const int_view& pair_second, const int_view& unit_starts,
                                           const int_view& group1, const int_view& group2, const option_words& words,
                                           const sound_extras& extras, kernel_path path, const entry_hooks& hooks) {
    const checked_inputs in = check_inputs(data, &pair_first, &pair_second, group1, group2, words.permutations);
    sound_call call(in, words, extras, hooks, true);
    const pair_units units = check_units(unit_starts, in);
    return counted(unit_score_call(in, units, call.options, path, hooks, &call.watch).units);
}

groups_result corrshift_ztest_groups(const float_view& data, const int_view* pair_first, const int_view* pair_second,
                                     const int_view& columns, const int_view& sizes, const option_words& words,
                                     const sound_extras& extras, bool contrasts, const int_view* unit_starts,
                                     const entry_hooks& hooks) {
    if ((pair_first == nullptr) != (pair_second == nullptr))
        throw std::invalid_argument("pair_first and pair_second go together: give both or neither");
    const bool scores = !words.aggregate.empty();
    const bool by_unit = unit_starts != nullptr;
    const bool listed = pair_first != nullptr;
    if (by_unit && (!scores || !listed))
        throw std::invalid_argument(
            "unit_starts scores units of listed pairs: give pair_first, pair_second and an aggregate with it");
    if (scores && !by_unit && listed)
        throw std::invalid_argument(
            "feature scores across groups are over all pairs: give no pair_first and pair_second");
    if (extras.exact) throw std::invalid_argument("the test across groups has no exact form: exact must be False");
    const int_view none{};
    const checked_inputs in = check_inputs(data, pair_first, pair_second, columns, none, words.permutations);
    const group_layout groups = check_group_layout(sizes, in);
    // Q is compared in one direction: the test is two-sided whatever the words.
    option_words two_sided = words;
    two_sided.alternative = kTwoSided;
    sound_call call(in, two_sided, extras, hooks, scores);
    const int64_t k = groups.count(), n = in.pairs, c = contrasts ? k * (k - 1) / 2 : 0;
    const buffer_allocator& a = hooks.allocate;
    groups_result r;
    r.corr = buffer<float>(a, k, n);
    r.chi2 = buffer<double>(a, n);
    r.extreme = buffer<uint32_t>(a, n);
    r.valid = buffer<uint32_t>(a, n);
    r.contrasts = contrasts;
    r.contrast_z = buffer<float>(a, c, n);
    r.contrast_extreme = buffer<uint32_t>(a, c, n);
    r.contrast_valid = buffer<uint32_t>(a, c, n);
    const pair_units units = by_unit ? check_units(*unit_starts, in) : pair_units{};
    const int64_t f = !scores ? 0 : by_unit ? static_cast<int64_t>(units.start.size()) : in.features;
    r.scores = scores;
    r.score = buffer<double>(a, f);
    r.score_extreme = buffer<uint32_t>(a, f);
    r.score_valid = buffer<uint32_t>(a, f);
    const kgroup_outputs out{r.corr.data,
                             r.chi2.data,
                             r.extreme.data,
                             r.valid.data,
                             contrasts ? r.contrast_z.data : nullptr,
                             r.contrast_extreme.data,
                             r.contrast_valid.data,
                             scores ? r.score.data : nullptr,
                             r.score_extreme.data,
                             r.score_valid.data,
                             call.options.aggregate,
                             by_unit ? &units : nullptr};
    // The scores' rows with an aggregate, else the pairs'.
    if (scores)
        call.watch.bind(r.score_extreme.data, r.score_valid.data, false, f);
    else
        call.watch.bind(r.extreme.data, r.valid.data, false, n);
    run_compute(call.options, hooks, [&] { compute_kgroups(in, groups, call.options, out); });
    return r;
}

}  // namespace corrshift
