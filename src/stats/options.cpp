/*
 * Maps the option words to the engine's enums and back. Each *_named lookup compares a word byte
 * for byte with the constants and gives no choice for any other word. classic_method and
 * parse_tail turn that absence into Pearson and tail::unknown.
 */
#include "options.hpp"

namespace corrshift {

const std::string kPearson = "pearson";
const std::string kSpearman = "spearman";
const std::string kTwoSided = "two-sided";
const std::string kGreater = "greater";
const std::string kLess = "less";
const std::string kMedian = "median";
const std::string kMean = "mean";

const std::string& word_of(correlation_method method) {
    switch (method) {
        case correlation_method::pearson:
            return kPearson;
        case correlation_method::spearman:
            return kSpearman;
    }
    // Reached only by a value outside the two enumerators, which then reads as Pearson.
    return kPearson;
}

std::optional<correlation_method> method_named(const std::string& word) {
    if (word == kPearson) return correlation_method::pearson;
    if (word == kSpearman) return correlation_method::spearman;
    return std::nullopt;
}

std::optional<tail> tail_named(const std::string& word) {
    if (word == kLess) return tail::less;
    if (word == kGreater) return tail::greater;
    if (word == kTwoSided) return tail::two_sided;
    return std::nullopt;
}

std::optional<score_aggregate> aggregate_named(const std::string& word) {
    if (word == kMean) return score_aggregate::mean;
    if (word == kMedian) return score_aggregate::median;
    return std::nullopt;
}

correlation_method classic_method(const std::string& method) {
    // Any word other than exactly "spearman", including one that differs only in case, gives
    // Pearson.
    return method_named(method) == correlation_method::spearman ? correlation_method::spearman
                                                                : correlation_method::pearson;
}

tail parse_tail(const std::string& alternative) { return tail_named(alternative).value_or(tail::unknown); }

}  // namespace corrshift
