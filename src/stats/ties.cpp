/*
 * Computes the values that permuted statistics are compared with under sound rules, starting from
 * a per-pair error bound. tie_tolerance adds fisher_error over both groups. tie_thresholds shifts
 * each pair's difference by that bound. score_tie_threshold then either takes the median of the
 * shifted differences or bounds the float32 mean of magnitudes through mean_tie_threshold.
 */
#include "ties.hpp"

#include <algorithm>
#include <cmath>

#include "refine.hpp"
#include "score.hpp"

namespace corrshift {

namespace {

constexpr double kUnit = 0x1p-24;
constexpr double kLambda = 8.0;
constexpr double kMostAmplifiedR = kRefinedAbove;

// The bound on one group's r, times the Fisher transform's amplification.
double fisher_error(float r, int32_t n) {
    const double r_error = (2.0 * kLambda * std::sqrt(static_cast<double>(n)) + 8.0) * kUnit;
    // a caps the amplification at kRefinedAbove, where refined correlations take over. The
    // transform term keeps |r| just below 1 so that atanh stays finite. Example: n = 100 and r = 0
    // give (160 + 8)u, about 1.0e-5.
    const double a = std::min(std::fabs(static_cast<double>(r)), kMostAmplifiedR);
    const double transformed = std::atanh(std::min(std::fabs(static_cast<double>(r)), 1.0 - kUnit));
    return r_error / (1.0 - a * a) + 2.0 * kUnit * transformed;
}

// A bound on the relative error of a float32 mean of m non-negative terms:
// gamma(m) of the sum (see score_tie_threshold), one rounding of the
// division and, with room to spare, one of the moved value's conversion to
// float.
double mean_rounding(int64_t m) {
    const double n = static_cast<double>(m);
    return std::expm1(kLambda * std::sqrt(n) * kUnit + n * kUnit * kUnit / (1.0 - kUnit)) + 2.0 * kUnit;
}

float mean_tie_threshold(tail alternative, float observed, const float* z, const float* r1, const float* r2,
                         int32_t count, int32_t n1, int32_t n2) {
    double low = 0.0, high = 0.0;
    int64_t m = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (std::isnan(z[k])) continue;
        const double t = tie_tolerance(r1[k], r2[k], n1, n2);
        const double a = std::fabs(static_cast<double>(z[k]));
        // Each magnitude can move down to |d| - t (never below 0) or up to |d| + t. NaN
        // differences count as no member.
        low += std::max(a - t, 0.0);
        high += a + t;
        ++m;
    }
    // With no defined difference there is nothing to bound, so the observed score stands.
    if (m == 0) return observed;
    const double rounding = mean_rounding(m);
    switch (alternative) {
        // The max and min keep the moved value from passing the observed score. Example: m = 100
        // gives a rounding bound of about 82u.
        case tail::less: return std::max(observed, static_cast<float>(high / m * (1.0 + rounding)));
        case tail::greater:
        case tail::two_sided: return std::min(observed, static_cast<float>(low / m * (1.0 - rounding)));
        case tail::unknown: break;
    }
    return observed;
}

}  // namespace

double tie_tolerance(float r1, float r2, int32_t n1, int32_t n2) {
    return 2.0 * (fisher_error(r1, n1) + fisher_error(r2, n2));
}

void tie_thresholds(tail alternative, const float* z, const float* r1, const float* r2, int32_t n1, int32_t n2,
                    float* out, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        const double d = z[k];
        if (std::isnan(d)) {
            out[k] = z[k];
            continue;
        }
        const double tol = tie_tolerance(r1[k], r2[k], n1, n2);
        double t = d;
        switch (alternative) {
            case tail::greater: t = d - tol; break;
            case tail::less: t = d + tol; break;
            // Example: d = 0.5 with tol = 0.1 gives 0.4, while d = -0.05 gives -0.0, which has
            // magnitude 0.
            case tail::two_sided: t = std::copysign(std::max(std::fabs(d) - tol, 0.0), d); break;
            case tail::unknown: break;
        }
        out[k] = static_cast<float>(t);
    }
}

float score_tie_threshold(tail alternative, score_aggregate aggregate, float observed, const float* z, const float* r1,
                          const float* r2, int32_t count, int32_t n1, int32_t n2, float* scratch) {
    if (std::isnan(observed)) return observed;
    switch (aggregate) {
        case score_aggregate::mean:
            return mean_tie_threshold(alternative, observed, z, r1, r2, count, n1, n2);
        case score_aggregate::median:
            tie_thresholds(alternative, z, r1, r2, n1, n2, scratch, count);
            // Under two-sided, magnitudes turn the signed shifts into |d| - t. NaN thresholds are
            // dropped before the selection.
            return select_defined_quantile(scratch, count, kMedianQuantile, alternative == tail::two_sided);
    }
    return observed;
}

}  // namespace corrshift
