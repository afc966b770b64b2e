// Both faces' pipelines on one kernel build against the same pipelines on
// the straightforward kernels, bit for bit: the `pipelines` module's four
// functions (classic rules) and corrshift's entries (sound rules), under
// each alternative and both aggregates, called as the modules call them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "suites.hpp"
#include "../../src/pipelines/corrshift_entry.hpp"
#include "../../src/pipelines/pipelines.hpp"

namespace engine_test {

namespace {

using namespace corrshift;

// Every option_words built below asks for this many permutation cycles.
constexpr int kPermutations = 3;
const char* const kAlternatives[] = {"two-sided", "greater", "less"};
const char* const kAggregates[] = {"mean", "median"};

// Results on the heap, filled with a pattern first: an output the
// pipelines failed to write differs from the one the other path wrote.
raw_buffer patterned_buffer(element type, int64_t rows, int64_t cols) {
    raw_buffer b = heap_buffer(type, rows, cols);
    // A negative cols marks a one-dimensional buffer of rows elements.
    const int64_t count = cols < 0 ? rows : rows * cols;
    // Fills 8 bytes per element for float64 and 4 bytes otherwise. For example, 10 float32 rows
    // with cols = -1 give 40 bytes of 0xa5.
    std::memset(b.data, 0xa5, static_cast<size_t>(count) * (type == element::float64 ? 8 : 4));
    return b;
}

entry_hooks test_hooks() {
    entry_hooks hooks;
    // Routes every output allocation of both paths through patterned_buffer, so an unwritten
    // element shows up as a difference.
    hooks.allocate = patterned_buffer;
    return hooks;
}

template <class T>
void same(report& r, const char* what, const buffer<T>& got, const buffer<T>& expected) {
    // The sizes are compared as one element first. The data is then compared only over the smaller
    // size, so unequal sizes never read past the shorter buffer.
    r.same(what, &got.size, &expected.size, 1);
    r.same(what, got.data, expected.data, std::min(got.size, expected.size));
}

// What both faces' z-tests return per pair before the permutation results.
template <class Result>
void compare_statistics(report& r, const Result& got, const Result& expected) {
    same(r, "corr1", got.corr1, expected.corr1);
    same(r, "corr2", got.corr2, expected.corr2);
    same(r, "z_diff", got.z_diff, expected.z_diff);
    same(r, "p_normal", got.p_normal, expected.p_normal);
}

// The permutation counts of corrshift's entry.
template <class Result>
void compare_counts(report& r, const Result& got, const Result& expected) {
    same(r, "extreme counts", got.extreme, expected.extreme);
    same(r, "valid counts", got.valid, expected.valid);
}

void compare(report& r, const ztest_result& got, const ztest_result& expected) {
    compare_statistics(r, got, expected);
    // The classic z-test also returns permutation p-values after the per-pair statistics.
    same(r, "permutation p-values", got.p_permutation, expected.p_permutation);
}

void compare(report& r, const score_result& got, const score_result& expected) {
    same(r, "scores", got.scores, expected.scores);
    same(r, "permutation p-values", got.p_permutation, expected.p_permutation);
}

void compare(report& r, const run_score_result& got, const run_score_result& expected) {
    same(r, "run firsts", got.firsts, expected.firsts);
    same(r, "scores", got.scores, expected.scores);
    same(r, "permutation p-values", got.p_permutation, expected.p_permutation);
}

void compare(report& r, const counted_ztest_result& got, const counted_ztest_result& expected) {
    compare_statistics(r, got, expected);
    // Counted results carry extreme and valid counts in place of permutation p-values.
    compare_counts(r, got, expected);
}

void compare(report& r, const counted_score_result& got, const counted_score_result& expected) {
    same(r, "scores", got.scores, expected.scores);
    compare_counts(r, got, expected);
}

void compare(report& r, const counted_run_score_result& got, const counted_run_score_result& expected) {
    same(r, "run firsts", got.firsts, expected.firsts);
    same(r, "scores", got.scores, expected.scores);
    compare_counts(r, got, expected);
}

// The case's inputs as the modules pass them.
struct case_inputs {
    matrix data;
    std::vector<int32_t> group1, group2, first, second, unit_starts;
    // These views point into this struct's own vectors, so a copy of the struct would still refer
    // to the original's storage.
    float_view values;
    int_view g1, g2, pair_first, pair_second, units;
    bool listed;
};

// Runs `call(path)` on the fast kernels and on the straightforward ones
// and compares the results; `what` names the call in the report.
template <class Call>
void both_paths(report& r, const std::string& where, const std::string& what, const Call& call) {
    // where is set before comparing, so each failure recorded carries this call's label.
    r.where = where + ", " + what;
    // The fast result is passed as got and the reference result as expected. Argument evaluation
    // order is unspecified, so the two calls must not depend on each other's effects.
    compare(r, call(kernel_path::fast), call(kernel_path::reference));
}

void check_classic(const case_inputs& in, const pair_case& c, const std::string& where, report& r) {
    const std::string& method = word_of(c.method);
    const entry_hooks hooks = test_hooks();
    for (const char* alternative : kAlternatives) {
        // The z-test needs no aggregate, so its aggregate word is empty.
        const option_words ztest{method, alternative, "", kPermutations, c.pieces};
        const std::string under = std::string("classic rules, ") + alternative;
        both_paths(r, where, under + ", z-test", [&](kernel_path path) {
            // Listed cases go through the indexed pipeline with the pair views; otherwise the
            // exhaustive pipeline takes every pair of rows.
            return in.listed ? ztest_pipeline_indexed(in.values, in.pair_first, in.pair_second, in.g1, in.g2, ztest,
                                                      path, hooks)
                             : ztest_pipeline_exhaustive(in.values, in.g1, in.g2, ztest, path, hooks);
        });
        for (const char* aggregate : kAggregates) {
            const option_words score{method, alternative, aggregate, kPermutations, c.pieces};
            const std::string scores = under + ", " + aggregate + " scores";
            if (in.listed)
                both_paths(r, where, scores, [&](kernel_path path) {
                    return score_pipeline_indexed(in.values, in.pair_first, in.pair_second, in.g1, in.g2, score, path,
                                                  hooks);
                });
            else
                both_paths(r, where, scores, [&](kernel_path path) {
                    return score_pipeline_exhaustive(in.values, in.g1, in.g2, score, path, hooks);
                });
        }
    }
}

void check_sound(const case_inputs& in, const pair_case& c, const std::string& where, report& r) {
    const std::string& method = word_of(c.method);
    const entry_hooks hooks = test_hooks();
    // All pairs, and the rectangle of the first third of the rows with the
    // others.
    std::vector<int64_t> betweens{0};
    // For 70 features the second rectangle splits at row 23; fewer than three features test only
    // between 0.
    if (in.data.features >= 3) betweens.push_back(in.data.features / 3);
    // Listed calls take between 0, since the rectangle split is only exercised on exhaustive
    // calls.
    const sound_extras plain{kPermutationSeed, false, 0, 0};
    for (const char* alternative : kAlternatives) {
        const std::string under = std::string("sound rules, ") + alternative;
        const option_words ztest{method, alternative, "", kPermutations, c.pieces};
        if (in.listed) {
            both_paths(r, where, under + ", z-test", [&](kernel_path path) {
                return corrshift_ztest_indexed(in.values, in.pair_first, in.pair_second, in.g1, in.g2, ztest, plain,
                                               path, hooks);
            });
        } else {
            for (const int64_t between : betweens) {
                const sound_extras extras{kPermutationSeed, false, 0, between};
                both_paths(r, where, under + ", z-test, between " + std::to_string(between), [&](kernel_path path) {
                    return corrshift_ztest_exhaustive(in.values, in.g1, in.g2, ztest, extras, path, hooks);
                });
            }
        }
        for (const char* aggregate : kAggregates) {
            const option_words score{method, alternative, aggregate, kPermutations, c.pieces};
            const std::string scores = under + ", " + aggregate + " scores";
            if (in.listed) {
                // Listed score calls run twice: scored per run, and scored per unit through units.
                both_paths(r, where, scores + " of runs", [&](kernel_path path) {
                    return corrshift_score_indexed(in.values, in.pair_first, in.pair_second, in.g1, in.g2, score, plain,
                                                   path, hooks);
                });
                both_paths(r, where, scores + " of units", [&](kernel_path path) {
                    return corrshift_score_units(in.values, in.pair_first, in.pair_second, in.units, in.g1, in.g2,
                                                 score, plain, path, hooks);
                });
            } else {
                for (const int64_t between : betweens) {
                    const sound_extras extras{kPermutationSeed, false, 0, between};
                    both_paths(r, where, scores + ", between " + std::to_string(between), [&](kernel_path path) {
                        return corrshift_score_exhaustive(in.values, in.g1, in.g2, score, extras, path, hooks);
                    });
                }
            }
        }
    }
}

}  // namespace

void check_pipelines(const pair_case& c, report& r) {
    case_inputs in;
    // The seed depends on the case's size, so "tiny" uses 3 × 131 + 12 = 405.
    in.data = hard_matrix(c.features, c.samples, static_cast<uint32_t>(c.features * 131 + c.samples));
    make_groups(c.groups, c.samples, c.n1, c.n2, static_cast<uint32_t>(c.samples), in.group1, in.group2);
    make_pairs(c.pairs, c.features, static_cast<uint32_t>(c.features), in.first, in.second);
    in.listed = c.pairs != pairs_kind::exhaustive;
    // Units of listed pairs: seven positions each, the last what is left.
    for (size_t k = 0; k < in.first.size(); k += 7) in.unit_starts.push_back(static_cast<int32_t>(k));
    in.values = {in.data.values.data(), 2, {in.data.features, in.data.samples},
                 static_cast<int64_t>(in.data.values.size())};
    in.g1 = vector_view(in.group1.data(), static_cast<int64_t>(in.group1.size()));
    in.g2 = vector_view(in.group2.data(), static_cast<int64_t>(in.group2.size()));
    in.pair_first = vector_view(in.first.data(), static_cast<int64_t>(in.first.size()));
    in.pair_second = vector_view(in.second.data(), static_cast<int64_t>(in.second.size()));
    in.units = vector_view(in.unit_starts.data(), static_cast<int64_t>(in.unit_starts.size()));
    // Both rule sets run on the same inputs and the same report, classic first.
    check_classic(in, c, c.name, r);
    check_sound(in, c, c.name, r);
}

}  // namespace engine_test
