// The option words of the engine and the choices they name. Words are
// compared byte for byte (case-sensitive) with the strings callers pass;
// each entry decides what a word outside the choices means (see
// pipelines/inputs.hpp, parse_options).
#pragma once

#include <optional>
#include <string>

namespace corrshift {

extern const std::string kPearson;
extern const std::string kSpearman;
extern const std::string kTwoSided;
extern const std::string kGreater;
extern const std::string kLess;
extern const std::string kMedian;
extern const std::string kMean;

// The correlation coefficient: of the values, or of their ranks.
enum class correlation_method { pearson, spearman };

// Whether the method correlates the ranks of the values.
inline bool uses_ranks(correlation_method method) {
    switch (method) {
        case correlation_method::pearson:
            return false;
        case correlation_method::spearman:
            return true;
    }
    return false;
}

// The alternative hypothesis; `unknown`: none (the `pipelines` module's
// answer to a word outside the three: normal p-values -2.0, nothing
// counted).
enum class tail { less, greater, two_sided, unknown };

// How the differences of a feature's (or unit's) pairs make its score.
enum class score_aggregate { mean, median };

// The word of a method.
const std::string& word_of(correlation_method method);

// The choice a word names, or none.
std::optional<correlation_method> method_named(const std::string& word);
std::optional<tail> tail_named(const std::string& word);
std::optional<score_aggregate> aggregate_named(const std::string& word);

// The `pipelines` module's readings: "spearman" selects ranks and any
// other method word Pearson; an alternative word outside the three selects
// tail::unknown.
correlation_method classic_method(const std::string& method);
tail parse_tail(const std::string& alternative);

}  // namespace corrshift
