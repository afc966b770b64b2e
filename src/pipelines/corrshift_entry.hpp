// corrshift's own entry to the engine: the four computations under sound
// rules (see stats/rules.hpp), option words checked, progress reported
// through the hooks' poll instead of standard output, and the permutation
// counts returned as they are, optionally dealing within strata (see
// check_strata). Each also on the straightforward kernels that the tests
// compare the fast ones with (kernel_path::reference).
#pragma once

#include <cstdint>
#include <string>

#include "call.hpp"
#include "compute.hpp"
#include "loss_watch.hpp"
#include "views.hpp"

namespace corrshift {

// What corrshift's entry adds to the permutation cycles: the seed of the
// dealings, or every split of the samples once (an exact test; the
// permutation count must then be the number of splits), and the number of
// the first permutation cycle in the seed's stream of numbered dealings
// (0: the call deals cycles 1 .. permutations; c: it deals c + 1 ..
// c + permutations, so calls over consecutive ranges of cycles count what
// one call over all of them counts).
struct sound_extras {
    uint32_t seed;
    bool exact;
    int64_t first_cycle = 0;
    // The exhaustive functions: 0 for all pairs, or the rows of the first
    // feature set, whose pairs with the other rows (the second set) make the
    // call's rectangle of pairs (see checked_inputs::between).
    int64_t between = 0;
    // The strata (null: none): one per sample column, kept by the caller
    // while the call runs (see check_strata).
    const int_view* strata = nullptr;
    // Rows to watch for their losses (null: none): pairs of the z-test,
    // units or features of the scores, and across groups the pairs, or the
    // scores' units or features with an aggregate (see loss_watch.hpp).
    const loss_watch* watch = nullptr;
};

// Per pair: both groups' correlations, the Fisher difference, its normal
// p-value and the permutation counts.
struct counted_ztest_result {
    buffer<float> corr1, corr2, z_diff, p_normal;
    buffer<uint32_t> extreme, valid;
};

// Per feature or unit: the score and its permutation counts.
struct counted_score_result {
    buffer<float> scores;
    buffer<uint32_t> extreme, valid;
};

// Per run of listed pairs: its first feature, the score and the counts.
struct counted_run_score_result {
    buffer<int32_t> firsts;
    buffer<float> scores;
    buffer<uint32_t> extreme, valid;
};

counted_ztest_result corrshift_ztest_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                                const option_words& words, const sound_extras& extras,
                                                kernel_path path, const entry_hooks& hooks);
counted_ztest_result corrshift_ztest_indexed(const float_view& data, const int_view& pair_first,
                                             const int_view& pair_second, const int_view& group1,
                                             const int_view& group2, const option_words& words,
                                             const sound_extras& extras, kernel_path path, const entry_hooks& hooks);
counted_score_result corrshift_score_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                                const option_words& words, const sound_extras& extras,
                                                kernel_path path, const entry_hooks& hooks);
counted_run_score_result corrshift_score_indexed(const float_view& data, const int_view& pair_first,
                                                 const int_view& pair_second, const int_view& group1,
                                                 const int_view& group2, const option_words& words,
                                                 const sound_extras& extras, kernel_path path,
                                                 const entry_hooks& hooks);

// Scores of units of listed pairs given by the caller (gene sets, or the
// pairs between two sets): unit u holds positions [unit_starts[u],
// unit_starts[u + 1]) (the last up to the pair count); unit_starts
// ascending. Returns per unit the score and the counts.
counted_score_result corrshift_score_units(const float_view& data, const int_view& pair_first,
                                           const int_view& pair_second, const int_view& unit_starts,
                                           const int_view& group1, const int_view& group2, const option_words& words,
                                           const sound_extras& extras, kernel_path path, const entry_hooks& hooks);

// The results of the test across groups; the contrasts' arrays hold no
// rows without `contrasts`, the scores' no entries without an aggregate.
struct groups_result {
    buffer<float> corr;  // groups x pairs
    buffer<double> chi2;
    buffer<uint32_t> extreme, valid;
    bool contrasts = false;
    buffer<float> contrast_z;  // contrasts x pairs
    buffer<uint32_t> contrast_extreme, contrast_valid;
    bool scores = false;
    buffer<double> score;
    buffer<uint32_t> score_extreme, score_valid;
};

// The test across groups (see kgroups.hpp): `columns` holds every group's
// columns in turn, `sizes` their counts; all pairs in condensed order, or
// the listed pairs (pair_first and pair_second both null, or both given).
// Returns "corr" (groups x pairs), "chi2", "extreme", "valid" and, with
// `contrasts`, "contrast_z", "contrast_extreme" and "contrast_valid"
// (contrasts x pairs); with an aggregate (words.aggregate "mean" or
// "median"; empty: none) each feature's "score" (the aggregate of Q over
// its pairs, all pairs) with "score_extreme" and "score_valid", or with
// `unit_starts` (listed pairs) each unit's, unit u holding the positions
// from unit_starts[u] up to the next unit's start.
groups_result corrshift_ztest_groups(const float_view& data, const int_view* pair_first, const int_view* pair_second,
                                     const int_view& columns, const int_view& sizes, const option_words& words,
                                     const sound_extras& extras, bool contrasts, const int_view* unit_starts,
                                     const entry_hooks& hooks);

}  // namespace corrshift
