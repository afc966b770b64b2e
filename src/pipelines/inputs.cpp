/*
 * Checks and converts the caller's arrays and option words into the forms the pipelines run on:
 * check_inputs turns the data and index views into a checked_inputs, and the later checks
 * (check_between, check_strata, check_every_split, check_first_cycle, check_units,
 * check_group_layout) refine it or the run_options. Each check throws std::invalid_argument or
 * std::out_of_range with a message naming the offending entry. check_between overwrites the pair
 * count check_inputs set, and check_strata and check_every_split read the groups it checked, so
 * these run after check_inputs.
 */
#include "inputs.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../stats/options.hpp"

namespace corrshift {

namespace {

// Every count and index the fast path stores is an int32_t, so lengths, pair counts and row or
// column counts above this are rejected before any narrowing cast.
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

// The fewest samples of a group in the test across groups: its weight n - 3 must be positive.
constexpr int32_t kFewestInGroup = 4;

std::string dims_text(int64_t ndim) { return std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions"); }

// The first `count` entries of an index array, each checked to lie in
// [0, bound); `unit` names what they index ("sample", "feature") and `axis`
// the axis of data that has `bound` of them.
const int32_t* index_vector(const int_view& a, const char* name, int64_t count, int64_t bound,
                            const std::string& unit, const char* axis) {
    const int32_t* v = a.data;
    for (int64_t i = 0; i < count; ++i) {
        if (v[i] >= 0 && v[i] < bound) continue;
        // With bound 0 (data with no columns or rows) every entry fails, so the message says no
        // index can be valid instead of giving the empty range 0 .. -1.
        const std::string valid = bound == 0 ? "so no " + unit + " index is valid"
                                             : "so " + unit + " indices must lie in 0 .. " +
                                                   std::to_string(bound - 1);
        throw std::out_of_range(std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v[i]) +
                              " is out of range: data has " + std::to_string(bound) + " " + unit + "s (" +
                              axis + "), " + valid);
    }
    return v;
}

int32_t vector_length(const int_view& a, const char* name) {
    if (a.ndim != 1)
        throw std::invalid_argument(std::string(name) + " must be a 1-D array, got " + dims_text(a.ndim));
    // The shape is checked before the cast, so a longer array cannot wrap to a small or negative
    // length.
    if (a.shape[0] > kMaxIndex)
        throw std::invalid_argument(std::string(name) + " has more than 2147483647 entries");
    return static_cast<int32_t>(a.shape[0]);
}

// The caller's text for an error message: printable ASCII as it is, every
// other byte as \xNN, so that bytes which are not UTF-8 (or a NUL, which
// would end the message early) cannot turn the error into another one.
std::string quoted(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal "\x41" in the caller's text cannot be
        // mistaken for an escaped byte.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            // High nibble, then low: byte 0x0a becomes \x0a.
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out + "\"";
}

}  // namespace

checked_inputs check_inputs(const float_view& data, const int_view* pair_first, const int_view* pair_second,
                            const int_view& group1, const int_view& group2, int permutations) {
    if (data.ndim != 2)
        throw std::invalid_argument("data must be a 2-D array (features x samples), got " + dims_text(data.ndim));
    // Both axes are bounded here, so the int32_t casts below keep the true feature and sample
    // counts.
    if (data.shape[0] > kMaxIndex || data.shape[1] > kMaxIndex)
        throw std::invalid_argument("data has more than 2147483647 rows or columns");
    checked_inputs in{};
    in.data = data.data;
    in.features = static_cast<int32_t>(data.shape[0]);
    in.samples = static_cast<int32_t>(data.shape[1]);
    in.n1 = vector_length(group1, "group1");
    in.n2 = vector_length(group2, "group2");

    if (pair_first != nullptr) {
        in.pairs = vector_length(*pair_first, "pair_first");
        const int32_t second = vector_length(*pair_second, "pair_second");
        // A longer pair_second is accepted; only its first in.pairs entries are read and checked.
        if (second < in.pairs)
            throw std::invalid_argument("pair_second has " + std::to_string(second) + " entries but pair_first has " +
                                  std::to_string(in.pairs) + "; each pair needs both");
        in.pair_first = index_vector(*pair_first, "pair_first", in.pairs, in.features, "feature", "rows");
        in.pair_second = index_vector(*pair_second, "pair_second", in.pairs, in.features, "feature", "rows");
    } else {
        const int64_t k = in.features;
        // Every unordered pair of distinct rows; 65536 features give 2147450880 pairs and pass,
        // while 65537 give 2147516416 and are rejected.
        const int64_t pairs = k * (k - 1) / 2;
        if (pairs > kMaxIndex)
            throw std::invalid_argument("data has " + std::to_string(k) + " features, " + std::to_string(pairs) +
                                  " pairs: more than the exhaustive functions can index (2147483647); "
                                  "use the indexed function on blocks of pairs");
        in.pairs = static_cast<int32_t>(pairs);
    }

    // The group indices are range-checked here but not for repeats; find_members in the fast path
    // reports repeated columns per cycle instead.
    in.group1 = index_vector(group1, "group1", in.n1, in.samples, "sample", "columns");
    in.group2 = index_vector(group2, "group2", in.n2, in.samples, "sample", "columns");
    if (permutations < 0)
        throw std::invalid_argument("the permutation count must be 0 or more, got " + std::to_string(permutations));
    // Only permutations need the groups to fit together in the columns; with 0 permutations the
    // observed groups may overlap or exceed the sample count.
    if (permutations > 0 && static_cast<int64_t>(in.n1) + in.n2 > in.samples)
        throw std::invalid_argument("group1 and group2 have " + std::to_string(in.n1) + " + " +
                              std::to_string(in.n2) + " samples but data has " + std::to_string(in.samples) +
                              " samples (columns): each permutation deals both groups from distinct samples, "
                              "so their sizes must add up to at most " + std::to_string(in.samples) +
                              " (or run with 0 permutations)");
    return in;
}

void check_between(checked_inputs& in, int64_t between) {
    // 0 means no rectangle: the pairs stay those check_inputs set.
    if (between == 0) return;
    const int64_t k = in.features;
    if (between < 0 || between >= k)
        throw std::invalid_argument("between must lie in 1 .. " + std::to_string(k - 1) +
                              " (the rows of the first feature set; the others are the second), got " +
                              std::to_string(between));
    // Each of the first `between` rows pairs with each of the others: k = 10 and between = 3 give
    // 3 x 7 = 21 pairs, replacing the count from check_inputs.
    const int64_t pairs = between * (k - between);
    if (pairs > kMaxIndex)
        throw std::invalid_argument(std::to_string(between) + " x " + std::to_string(k - between) + " = " +
                              std::to_string(pairs) + " pairs: more than one call can index (2147483647); "
                              "run the first set in blocks");
    in.between = static_cast<int32_t>(between);
    in.pairs = static_cast<int32_t>(pairs);
}

run_options parse_options(const option_words& words, statistics rules, bool scores) {
    run_options o{};
    o.rules = rules;
    o.permutations = words.permutations;
    o.threads = words.threads;
    // Stays the mean unless `scores` asks for the aggregate word to be read.
    o.aggregate = score_aggregate::mean;
    switch (rules) {
        case statistics::classic:
            // Under classic rules the method and tail words go to classic_method and parse_tail,
            // and the thread count is not checked here; effective_threads rejects counts below 1
            // later.
            o.method = classic_method(words.method);
            o.alternative = parse_tail(words.alternative);
            break;
        case statistics::sound: {
            const std::optional<correlation_method> method = method_named(words.method);
            if (!method)
                throw std::invalid_argument("method must be \"pearson\" or \"spearman\", got " + quoted(words.method));
            const std::optional<tail> alternative = tail_named(words.alternative);
            if (!alternative)
                throw std::invalid_argument("alternative must be \"two-sided\", \"greater\" or \"less\", got " +
                                            quoted(words.alternative));
            if (words.threads < 1)
                throw std::invalid_argument("threads must be at least 1, got " + std::to_string(words.threads));
            o.method = *method;
            o.alternative = *alternative;
            break;
        }
    }
    if (scores) {
        const std::optional<score_aggregate> aggregate = aggregate_named(words.aggregate);
        if (!aggregate)
            throw std::invalid_argument("aggregate must be \"mean\" or \"median\", got " + quoted(words.aggregate));
        o.aggregate = *aggregate;
    }
    return o;
}

void check_strata(const int_view* strata, const checked_inputs& in, run_options& options) {
    if (strata == nullptr) return;
    const int_view& a = *strata;
    // Exactly one entry per sample is required, so s[c] can be read for every column c.
    if (a.ndim != 1 || a.shape[0] != in.samples)
        throw std::invalid_argument("strata must be a 1-D array of one stratum per sample (" + std::to_string(in.samples) +
                              "), got " + std::to_string(a.size) + " entries in " + dims_text(a.ndim));
    const int32_t* s = a.data;
    int32_t count = 0;
    for (int32_t c = 0; c < in.samples; ++c) {
        // Bounded before any arithmetic: at most one stratum per sample.
        if (s[c] < -1 || s[c] >= in.samples)
            throw std::invalid_argument("strata[" + std::to_string(c) + "] = " + std::to_string(s[c]) +
                                  ": a stratum is -1 (none) or a number from 0 to the sample count less one (" +
                                  std::to_string(in.samples - 1) + ")");
        // Strata are numbered densely from 0: the highest stratum seen plus one is the count, and
        // -1 entries add none.
        count = std::max(count, s[c] + 1);
    }
    // size counts each stratum's samples, members how many group members fall in it; for strata
    // [0, 0, 1, -1] and groups {0, 1} and {2}, size is [2, 1] and members [2, 1].
    std::vector<int64_t> size(static_cast<size_t>(count)), members(static_cast<size_t>(count));
    for (int32_t c = 0; c < in.samples; ++c)
        if (s[c] >= 0) size[static_cast<size_t>(s[c])] += 1;
    const std::tuple<const int32_t*, int32_t, const char*> groups[] = {{in.group1, in.n1, "group1"},
                                                                       {in.group2, in.n2, "group2"}};
    for (const auto& [group, n, name] : groups)
        for (int32_t k = 0; k < n; ++k) {
            // A group member without a stratum is rejected even with 0 permutations, since the
            // dealing would have no stratum to draw it from.
            if (s[group[k]] < 0)
                throw std::invalid_argument(std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string(group[k]) +
                                      " is in no stratum: every member of the groups needs one");
            members[static_cast<size_t>(s[group[k]])] += 1;
        }
    // A stratum must hold at least as many samples as the group members dealt from it, checked
    // only when there are permutations.
    for (int32_t t = 0; t < count; ++t)
        if (options.permutations > 0 && members[static_cast<size_t>(t)] > size[static_cast<size_t>(t)])
            throw std::invalid_argument("stratum " + std::to_string(t) + " has " +
                                  std::to_string(size[static_cast<size_t>(t)]) +
                                  " samples but " + std::to_string(members[static_cast<size_t>(t)]) +
                                  " members of the groups: each permutation deals them from its samples");
    options.strata = s;
    options.strata_count = count;
}

void check_every_split(const checked_inputs& in, const run_options& options) {
    const stratified_dealing strata = every_split_strata(make_plan(in, options));
    // Each stratum's dealing order must be filled exactly by the two groups, or some samples would
    // be left out of every split.
    for (size_t s = 0; s < strata.orders.size(); ++s)
        if (static_cast<int64_t>(strata.orders[s].size()) != int64_t{strata.n1[s]} + strata.n2[s])
            throw std::invalid_argument("an exact test needs every sample " +
                                  std::string(options.strata != nullptr ? "of stratum " + std::to_string(s) + " " : "") +
                                  "in one of the two groups");
    // Every split but the observed one is a permutation cycle.
    const int64_t splits = count_splits(strata, int64_t{std::numeric_limits<int32_t>::max()} + 1);
    // A zero count is treated as the splits exceeding the cap given count_splits, as the message
    // says; otherwise the permutation count must equal the splits less the observed one exactly.
    if (splits == 0 || splits - 1 != options.permutations)
        throw std::invalid_argument("an exact test runs one cycle per split of the samples other than the observed "
                              "one: permutations must be " +
                              (splits == 0 ? std::string("the number of splits less one, which exceeds 2**31 - 1")
                                           : std::to_string(splits - 1)) +
                              ", got " + std::to_string(options.permutations));
}

int64_t check_first_cycle(int64_t first_cycle, bool exact, int permutations) {
    if (first_cycle < 0) throw std::invalid_argument("first_cycle must be at least 0, got " + std::to_string(first_cycle));
    if (exact && first_cycle != 0)
        throw std::invalid_argument("an exact test enumerates its splits in one call: first_cycle must be 0, got " +
                              std::to_string(first_cycle));
    // Written as a subtraction so the bound check cannot itself overflow: first_cycle +
    // permutations must still fit in int64_t.
    if (first_cycle > std::numeric_limits<int64_t>::max() - permutations)
        throw std::invalid_argument("first_cycle + permutations must be below 2**63");
    return first_cycle;
}

pair_units check_units(const int_view& unit_starts, const checked_inputs& in) {
    const int32_t u = vector_length(unit_starts, "unit_starts");
    const int32_t* s = unit_starts.data;
    pair_units units;
    for (int32_t k = 0; k < u; ++k) {
        // Each unit runs to the next unit's start, and the last to the pair count: unit_starts [0,
        // 5, 5] with 10 pairs give units [0, 5), [5, 5) and [5, 10), an empty unit being allowed.
        const int32_t stop = k + 1 < u ? s[k + 1] : in.pairs;
        // s[k] > stop rejects a descending start, and stop > in.pairs a start past the last pair.
        if (s[k] < 0 || s[k] > stop || stop > in.pairs)
            throw std::invalid_argument("unit_starts must ascend from 0 to at most the pair count (" +
                                  std::to_string(in.pairs) + "); unit_starts[" + std::to_string(k) +
                                  "] = " + std::to_string(s[k]));
        units.first.push_back(k);
        units.start.push_back(s[k]);
        units.end.push_back(stop);
    }
    return units;
}

// Splits the columns of group1 into consecutive groups of the given sizes: sizes [4, 5] over 9
// columns point the groups at group1 and group1 + 4.
group_layout check_group_layout(const int_view& sizes, const checked_inputs& in) {
    const int32_t k = vector_length(sizes, "sizes");
    if (k < 2) throw std::invalid_argument("sizes must give at least two groups, got " + std::to_string(k));
    group_layout layout;
    const int32_t* s = sizes.data;
    int64_t total = 0;
    for (int32_t g = 0; g < k; ++g) {
        // Each group needs n - 3 > 0, hence at least four samples.
        if (s[g] < kFewestInGroup)
            throw std::invalid_argument("group " + std::to_string(g) + " has " + std::to_string(s[g]) +
                                  " samples: the test across groups weighs each group by n - 3, so each needs at "
                                  "least " + std::to_string(kFewestInGroup));
        // Stops at the first group that would run past the columns; the check after the loop then
        // reports the sizes' full sum.
        if (total + s[g] > in.n1) break;
        layout.columns.push_back(in.group1 + total);
        layout.sizes.push_back(s[g]);
        total += s[g];
    }
    // Either shortfall (sizes summing to fewer columns, or the loop stopping early) gives the same
    // mismatch error.
    if (total != in.n1 || layout.count() != k) {
        int64_t sum = 0;
        for (int32_t g = 0; g < k; ++g) sum += s[g];
        throw std::invalid_argument("sizes add up to " + std::to_string(sum) + " but columns holds " +
                              std::to_string(in.n1) + " columns");
    }
    // Only group1 is checked for repeated samples here, since these groups are all taken from it.
    std::vector<uint8_t> seen(static_cast<size_t>(in.samples), 0);
    for (int32_t c = 0; c < in.n1; ++c) {
        uint8_t& m = seen[static_cast<size_t>(in.group1[c])];
        if (m != 0)
            throw std::invalid_argument("columns[" + std::to_string(c) + "] = " + std::to_string(in.group1[c]) +
                                  " is listed twice: each sample belongs to one group");
        m = 1;
    }
    return layout;
}

int32_t effective_threads(int requested, int64_t units) {
    // No more workers than units of work; a requested count below 1, or no units at all, leaves t
    // below 1 and throws.
    const int64_t t = std::min<int64_t>(requested, units);
    if (t < 1) throw std::runtime_error("Process number error");
    return static_cast<int32_t>(t);
}

}  // namespace corrshift
