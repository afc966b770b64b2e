// The engine test program: every kernel build the CPU runs, and the generic
// build, against the straightforward kernels bit for bit, without Python.
// Prints the target it runs on and each build's checks; exits 1 on any
// difference.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "suites.hpp"
#include "../../src/stats/fast/kernel_select.hpp"

namespace {

using engine_test::groups_kind;
using engine_test::pairs_kind;
constexpr auto pearson = corrshift::correlation_method::pearson;
constexpr auto spearman = corrshift::correlation_method::spearman;

#if defined(__aarch64__)
const char* const kTarget = "aarch64";
#elif defined(__x86_64__)
const char* const kTarget = "x86_64";
#else
const char* const kTarget = "another target";
#endif

// Sizes off the vector widths, tiles and several cache stretches (groups so
// large that few rows fit the cache), groups above 32 (index sort) and above
// 512 (sorted ranks), ranks from each row's
// order, caller groups that are not disjoint, listed pairs of each kind,
// permuted differences equal to the observed ones, and small groups in
// which the sparse rows often have no variance. Each runs under both rules.
const engine_test::pair_case kCases[] = {
    // name                      K     P    n1   n2  method    pairs                      groups                      pieces
    {"tiny",                     3,   12,   5,   6, pearson,  pairs_kind::exhaustive,    groups_kind::dealt,             1},
    {"off the widths",          37,   50,  23,  21, spearman, pairs_kind::exhaustive,    groups_kind::dealt,             3},
    {"several stretches",       72, 2100, 1050, 1040, pearson, pairs_kind::exhaustive,  groups_kind::dealt,             2},
    {"ranks from row orders",   70,   61,  30,  29, spearman, pairs_kind::exhaustive,    groups_kind::dealt,             3},
    {"many tiles",             150,  300, 140, 130, pearson,  pairs_kind::exhaustive,    groups_kind::dealt,             2},
    {"ranks, groups above 32",  40,  120,  50,  45, spearman, pairs_kind::exhaustive,    groups_kind::dealt,             2},
    {"duplicated column",       20,   61,  30,  29, spearman, pairs_kind::exhaustive,    groups_kind::duplicated_column, 2},
    {"shared columns",          20,   61,  30,  30, spearman, pairs_kind::exhaustive,    groups_kind::shared_columns,    2},
    {"groups above 512",        12, 1300, 650, 640, spearman, pairs_kind::exhaustive,    groups_kind::shared_columns,    1},
    {"listed, all in order",    70,   61,  30,  29, spearman, pairs_kind::all_in_order,  groups_kind::dealt,             3},
    {"listed, sorted random",   70,   61,  30,  29, pearson,  pairs_kind::sorted_random, groups_kind::dealt,             3},
    {"listed, unsorted",        70,   61,  30,  29, spearman, pairs_kind::unsorted,      groups_kind::dealt,             2},
    {"ties with the observed",  70,   40,  19,  18, pearson,  pairs_kind::exhaustive,    groups_kind::first_permutation, 2},
    {"listed ties",             70,   40,  19,  18, spearman, pairs_kind::all_in_order,  groups_kind::first_permutation, 2},
    {"small groups",            24,   20,   7,   8, pearson,  pairs_kind::exhaustive,    groups_kind::dealt,             2},
    {"ranks, small groups",     24,   20,   7,   8, spearman, pairs_kind::exhaustive,    groups_kind::dealt,             1},
    {"listed, small groups",    24,   20,   7,   8, spearman, pairs_kind::sorted_random, groups_kind::dealt,             2},
};

// Runs every check of one build, which the pipelines then run; true when
// nothing differed.
bool check_build(const corrshift::kernel_table& kernels) {
    corrshift::force_kernel_table(kernels);
    engine_test::report r;
    r.build = kernels.name;
    engine_test::check_vector_kernels(kernels, r);
    for (const engine_test::pair_case& c : kCases) engine_test::check_pipelines(c, r);
    std::printf("%s: %lld comparisons, %lld differ\n", kernels.name, static_cast<long long>(r.checks),
                static_cast<long long>(r.failures));
    return r.failures == 0;
}

}  // namespace

int main() {
    // The `pipelines` functions draw their progress line on standard output;
    // the program's own lines go through printf.
    std::cout.setstate(std::ios::badbit);
    std::vector<std::string> builds = corrshift::available_kernels();
    const std::string generic = corrshift::generic_kernels().name;
    bool listed_generic = false;
    for (const std::string& b : builds) listed_generic = listed_generic || b == generic;
    std::printf("engine test on %s: builds", kTarget);
    for (const std::string& b : builds) std::printf(" %s", b.c_str());
    std::printf("%s\n", listed_generic ? "" : (" + " + generic).c_str());

    bool ok = true;
    for (const std::string& b : builds) {
        corrshift::force_kernels(b);
        ok = check_build(corrshift::active_kernels()) && ok;
    }
    if (!listed_generic) ok = check_build(corrshift::generic_kernels()) && ok;
    std::printf("%s\n", ok ? "all builds equal the straightforward kernels bit for bit" : "FAILED");
    return ok ? 0 : 1;
}
