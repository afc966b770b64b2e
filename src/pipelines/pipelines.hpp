// The `pipelines` module's four computations (classic rules, permutation
// p-values as fractions, the progress line on standard output), each on
// the fast kernels or, for the tests, on the straightforward ones (same
// arguments, same results bit for bit).
#pragma once

#include <string>

#include "call.hpp"
#include "compute.hpp"
#include "views.hpp"

namespace corrshift {

// Per pair: both groups' correlations, the Fisher difference, its normal
// p-value and the permutation p-value.
struct ztest_result {
    buffer<float> corr1, corr2, z_diff, p_normal, p_permutation;
};

// Per feature: the score and its permutation p-value.
struct score_result {
    buffer<float> scores, p_permutation;
};

// Per run of listed pairs: its first feature, the score and its permutation
// p-value.
struct run_score_result {
    buffer<int32_t> firsts;
    buffer<float> scores, p_permutation;
};

ztest_result ztest_pipeline_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                       const option_words& words, kernel_path path, const entry_hooks& hooks);
ztest_result ztest_pipeline_indexed(const float_view& data, const int_view& pair_first, const int_view& pair_second,
                                    const int_view& group1, const int_view& group2, const option_words& words,
                                    kernel_path path, const entry_hooks& hooks);
score_result score_pipeline_exhaustive(const float_view& data, const int_view& group1, const int_view& group2,
                                       const option_words& words, kernel_path path, const entry_hooks& hooks);
run_score_result score_pipeline_indexed(const float_view& data, const int_view& pair_first,
                                        const int_view& pair_second, const int_view& group1, const int_view& group2,
                                        const option_words& words, kernel_path path, const entry_hooks& hooks);

}  // namespace corrshift
