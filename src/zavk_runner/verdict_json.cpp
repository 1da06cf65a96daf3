/*
 * Builds the verdict object by appending to one string, pairing the check table with the run's raw
 * statuses by index. Status words and the final verdict are derived here from the raw statuses and
 * the counters.
 */
#include "zavk_runner/verdict_json.hpp"

#include "zavk_runner/levelized_check.hpp"

namespace Trelvik::Core::ZavkRunner {
namespace {

// Writes no comma, so the caller places the separators. The value is copied unescaped and must
// hold no quote, backslash or control character.
void appendString(std::string& text, std::string_view key, std::string_view value) {
    text.append("\"").append(key).append("\":\"").append(value).append("\"");
}

// Brings its own leading comma, so it can only follow an earlier member.
void appendNumber(std::string& text, std::string_view key, std::uint64_t value) {
    text.append(",\"").append(key).append("\":").append(std::to_string(value));
}

}  // namespace

std::string verdictJsonLine(const LevelizedRun& run) {
    std::string text = "{";
    appendString(text, "schema", kVerdictSchema);
    text.append(",");
    appendString(text, "runtime", kVerdictRuntime);
    text.append(",");
    appendString(text, "legacy_runtime_alias", kVerdictLegacyRuntimeAlias);
    text.append(",\"checks\":[");
    const auto checks = levelizedChecks();
    // Stops at the shorter of the two lists, so neither index runs past its end.
    for (std::size_t i = 0; i < checks.size() && i < run.rawStatuses.size(); ++i) {
        text.append(i == 0 ? "{" : ",{");
        appendString(text, "id", checks[i].id);
        text.append(",");
        appendString(text, "group", checks[i].group);
        text.append(",");
        appendString(text, "status", statusWord(run.rawStatuses[i], checks[i].hypothesis));
        text.append("}");
    }
    text.append("]");
    appendNumber(text, "passed", run.counters.passed);
    appendNumber(text, "failed", run.counters.failed);
    appendNumber(text, "blocked", run.counters.blocked);
    appendNumber(text, "inconclusive", run.counters.inconclusive);
    appendNumber(text, "supported_hypotheses", run.counters.supportedHypotheses);
    // Written as a number: a blocked run ends in "verdict":2.
    text.append(",\"verdict\":").append(std::to_string(static_cast<int>(verdictOf(run.counters))));
    text.append("}\n");
    return text;
}

}  // namespace Trelvik::Core::ZavkRunner
