// What every pipeline call computes once its arguments are checked (see
// call.hpp): raw output buffers, and the cycles of the z-test and the
// scores on either engine. Both native entries (the `pipelines` module and
// corrshift's own) call these.
#pragma once

#include <cstdint>
#include <vector>

#include "call.hpp"

namespace corrshift {

// Which implementation of the kernels a call runs: the fast one, or the
// straightforward one that the tests compare it with.
enum class kernel_path { fast, reference };

// Per pair. extreme: permutation cycles at least as extreme as the observed
// one; undefined (sound rules only, else null): cycles whose difference is
// undefined.
struct pair_outputs {
    float* corr1;
    float* corr2;
    float* z_diff;
    float* p_normal;
    uint32_t* extreme;
    uint32_t* undefined;
};

// Per unit (feature or run), as pair_outputs.
struct unit_outputs {
    float* scores;
    uint32_t* extreme;
    uint32_t* undefined;
};

// Runs: consecutive listed pairs that share their first feature. A position
// whose first feature is not greater than the last run's belongs to no run.
pair_units decompose_runs(const int32_t* pair_first, int32_t n);

void compute_ztest(const checked_inputs& in, const run_options& options, const pair_outputs& out, kernel_path path);
void compute_feature_scores(const checked_inputs& in, const run_options& options, const unit_outputs& out,
                            kernel_path path);
void compute_unit_scores(const checked_inputs& in, const pair_units& runs, const run_options& options,
                        const unit_outputs& out, kernel_path path);

}  // namespace corrshift
