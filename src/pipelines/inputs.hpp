// Validation of the arguments of every pipeline, done before anything is
// written or any worker starts, so no kernel reads outside an array. A bad
// argument throws std::invalid_argument (the modules raise ValueError) or,
// for an index out of range, std::out_of_range (IndexError), with a message
// naming the argument.
#pragma once

#include <cstdint>
#include <string>

#include "call.hpp"
#include "views.hpp"

namespace corrshift {

// Checks shapes, index ranges and the permutation count. Pass null pair
// arrays for the exhaustive pipelines.
checked_inputs check_inputs(const float_view& data, const int_view* pair_first, const int_view* pair_second,
                            const int_view& group1, const int_view& group2, int permutations);

// Makes an exhaustive call's pairs the rectangle of rows [0, between) with
// rows [between, K): 0 < between < K and a pair count within int32;
// ValueError otherwise. 0 keeps all pairs.
void check_between(checked_inputs& in, int64_t between);

// The one reading of a call's option words (`scores`: a score function's,
// whose aggregate word counts). Under classic rules (the `pipelines`
// module) "spearman" selects ranks and any other method Pearson, and an
// alternative outside the three selects none (tail::unknown); under sound
// rules (corrshift's entry) the method and alternative must be among their
// choices and the thread count at least 1. The aggregate must be "mean" or
// "median". ValueError naming the argument otherwise.
run_options parse_options(const option_words& words, statistics rules, bool scores);

// The strata of corrshift's entry: null (none), or one int32 per sample
// column, -1 (no stratum) or a stratum number 0, 1, ...; every member of the
// groups in a stratum, and with permutations each stratum holding at least
// its members. Sets options.strata and strata_count to the view's, which
// the caller keeps while the call runs; ValueError otherwise.
void check_strata(const int_view* strata, const checked_inputs& in, run_options& options);

// An exact test (options.every_split): every stratum's columns (all columns
// without strata) must be exactly its members of the two groups, and the
// permutation count the number of distinct splits; ValueError otherwise.
void check_every_split(const checked_inputs& in, const run_options& options);

// The first cycle of numbered dealings: at least 0, 0 for an exact test
// (its splits come in one enumeration), and the call's last cycle within
// 2**63 - 1. Returns it; ValueError otherwise.
int64_t check_first_cycle(int64_t first_cycle, bool exact, int permutations);

// Units of listed pairs from their first positions: ascending, in
// [0, pair count]; unit u ends where unit u + 1 begins (the last at the
// pair count). ValueError otherwise.
pair_units check_units(const int_view& unit_starts, const checked_inputs& in);

// The groups of a test across groups: `sizes` (1-D, at least two groups of
// at least 4 samples each) cut in.group1, which holds every group's
// columns in turn, no column twice. ValueError otherwise.
group_layout check_group_layout(const int_view& sizes, const checked_inputs& in);

// The number of workers per fork-join: min(requested, units). Raises
// RuntimeError "Process number error" when that is below 1.
int32_t effective_threads(int requested, int64_t units);

}  // namespace corrshift
