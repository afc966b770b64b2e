// The parts of the engine test, each comparing one kernel build with the
// straightforward kernels bit for bit.
#pragma once

#include <cstdint>

#include "check.hpp"
#include "data.hpp"
#include "../../src/stats/fast/jobs.hpp"
#include "../../src/stats/options.hpp"

namespace engine_test {

// One input of the pipelines, run under each set of rules and each
// alternative.
struct pair_case {
    const char* name;
    int32_t features, samples, n1, n2;
    corrshift::correlation_method method;
    pairs_kind pairs;
    groups_kind groups;
    int32_t pieces;  // the calls' workers (processes, threads)
};

// Both faces' pipelines on the active kernel build against the
// straightforward kernels: the observed cycle (correlations, Fisher
// differences, normal p-values, mean and median scores) and the
// permutation cycles' counts, every output of every call bit for bit.
void check_pipelines(const pair_case& c, report& r);

// The Fisher transform, the tally without the transform and the ranks of
// rows without ties.
void check_vector_kernels(const corrshift::kernel_table& kernels, report& r);

}  // namespace engine_test
