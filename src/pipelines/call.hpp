// What one pipeline call works on once its arguments are checked: the
// inputs, the options parsed from its option words, and the hooks by which
// its caller sees progress, interrupts and the results' memory. Plain data,
// shared by the checks (inputs.hpp) and the computations (compute.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "views.hpp"
#include "../run/cycle_loop.hpp"
#include "../stats/options.hpp"
#include "../stats/rules.hpp"

namespace corrshift {

struct checked_inputs {
    const float* data;
    int32_t features;  // K
    int32_t samples;   // P
    const int32_t* group1;
    int32_t n1;
    const int32_t* group2;
    int32_t n2;
    const int32_t* pair_first;   // null in the exhaustive pipelines
    const int32_t* pair_second;  // null in the exhaustive pipelines
    int32_t pairs;               // N: listed pairs, or K(K-1)/2 in the exhaustive pipelines
    // The rectangle of two feature sets (corrshift's entry): rows [0, between)
    // form set A, rows [between, K) set B, and position i * (K - between) + j
    // holds the pair (i, between + j); N = between * (K - between). 0: the
    // condensed order of all pairs.
    int32_t between = 0;
};

// Units of listed pairs that a score settles: unit u holds positions
// [start[u], end[u]); `first` names it (a run's first feature, or the
// caller's unit number).
struct pair_units {
    std::vector<int32_t> first, start, end;
};

// The groups of a test across groups: group g holds sizes[g] columns at
// columns[g].
struct group_layout {
    std::vector<const int32_t*> columns;
    std::vector<int32_t> sizes;
    int32_t count() const { return static_cast<int32_t>(sizes.size()); }
};

// A call's option words and counts as its caller gave them (aggregate: the
// score functions'; threads: the `pipelines` module's process count).
struct option_words {
    std::string method, alternative, aggregate;
    int permutations;
    int threads;
};

// How an entry's caller takes part in a call.
struct entry_hooks {
    // The memory of every result array.
    buffer_allocator allocate = heap_buffer;
    // The `pipelines` module: called before every cycle; throws to end the
    // call (the interpreter's pending exception). Empty: no check.
    interrupt_check check_interrupt;
    // corrshift's entry: called on the calling thread with the cycles done
    // and their total, at most every few milliseconds; it checks for an
    // interrupt itself. Empty: nothing to report.
    cycle_report poll;
    // corrshift's entry: runs the computation, letting the caller's other
    // threads go on meanwhile (the module releases the interpreter lock).
    // Empty: runs it as it is.
    std::function<void(const std::function<void()>&)> unlocked;
};

// Everything a call's option words and counts decide, parsed in one place
// (parse_options, inputs.hpp) and passed down whole.
struct run_options {
    correlation_method method;
    tail alternative;
    score_aggregate aggregate;  // the score functions'
    statistics rules;
    int32_t permutations;
    int32_t threads;
    const cycle_report* report;  // null: the progress line on standard output
    const interrupt_check* interrupt = nullptr;  // with the progress line: before every cycle
    // Cooperative runtime: the computation runs on a pool of threads started
    // once, through the hooks' `unlocked` (the report takes the
    // interpreter lock for interrupt checks and progress). Otherwise every
    // fork-join starts its threads.
    bool cooperative;
    // Dealing within strata (see cycle_plan); null: from all columns.
    const int32_t* strata;
    int32_t strata_count;
    uint32_t seed = kPermutationSeed;
    // Sound rules: groups in ascending column order, and the permutation
    // cycles every split once when every_split (see cycle_plan).
    bool ascending = false;
    bool every_split = false;
    // Numbered dealings from cycle first_cycle on (see cycle_plan).
    bool numbered = false;
    int64_t first_cycle = 0;
};

inline cycle_plan make_plan(const checked_inputs& in, const run_options& options) {
    return cycle_plan{in.samples,          in.group1,           in.n1,          in.group2,
                      in.n2,               options.permutations, options.report, options.interrupt,
                      options.strata,      options.strata_count, options.seed,   options.ascending,
                      options.every_split, options.numbered,     options.first_cycle};
}

}  // namespace corrshift
