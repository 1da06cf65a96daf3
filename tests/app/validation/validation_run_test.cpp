/*
 * Checks how a ValidationRun is written as JSON lines (one header, one line per result, one
 * summary) and how its exit code follows from the result states. The runs are filled by hand from
 * resultWith, so no executable is started and the output can be compared as exact text.
 */
#include "app/validation/validation_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

// Varies only state and time. The exit code is 0 for Pass and 1 for the other states, Blocked
// included, so it does not tell those apart.
ContractCheckResult resultWith(ContractState state, double milliseconds = 0.0) {
    ContractCheckResult result;
    result.check = {"B-02", "B", "O-04", "O-I1,O-I5", "quelna_logical_scheduler_test", false};
    result.state = state;
    result.exitCode = state == ContractState::Pass ? 0 : 1;
    result.milliseconds = milliseconds;
    result.diagnostic = "contract executable returned 1";
    return result;
}

TEST(EscapeJsonText, EscapesQuotesBackslashesAndEveryControlByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\bin", "C:\\\\bin"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\u000db\\u0009c"},
        {std::string("\x00\x1f", 2), "\\u0000\\u001f"},
        {"plain /dir ~", "plain /dir ~"},
        {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},  // DEL and non-ASCII bytes pass unchanged
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapeJsonText(text), escaped) << text;
    }
}

TEST(ValidationRun, WritesHeaderChecksAndSummaryInTheirFixedLayout) {
    ValidationRun run;
    run.version = "orchestration-validation-v1";
    run.runId = "orchestration-42";
    run.provenance = "canonical:A-M;binary-dir=C:\\bin";
    ContractCheckResult check = resultWith(ContractState::Fail, 12.3456789);
    check.diagnostic = "contract executable returned -1";
    // A negative code shows that the number is written with its sign.
    check.exitCode = -1;
    run.results = {check};

    EXPECT_EQ(
        run.toJsonl(),
        "{\"type\":\"header\",\"version\":\"orchestration-validation-v1\",\"run_id\":\"orchestration-42\","
        "\"provenance\":\"canonical:A-M;binary-dir=C:\\\\bin\"}\n"
        "{\"type\":\"check\",\"id\":\"B-02\",\"group\":\"B\",\"feature\":\"O-04\",\"invariants\":\"O-I1,O-"
        "I5\",\"state\":\"FAIL\",\"exit_code\":-1,\"milliseconds\":12.3457,\"diagnostic\":\"contract "
        "executable returned -1\"}\n"
        "{\"type\":\"summary\",\"pass\":0,\"fail\":1,\"blocked\":0,\"exit_code\":1}\n");
}

// A default stream keeps six significant digits and takes exponent form below 1e-4 or from 1e6 up:
// 0.00012 stays fixed, while 0.00001 becomes 1e-05.
TEST(ValidationRun, WritesMillisecondsAsATextStreamDoes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},           {0.5, "0.5"},       {12.3456789, "12.3457"},
        {0.00012, "0.00012"}, {0.00001, "1e-05"}, {1234567.0, "1.23457e+06"},
    };
    for (const auto& [milliseconds, text] : cases) {
        ValidationRun run;
        run.results = {resultWith(ContractState::Pass, milliseconds)};
        // The closing comma makes the whole number match; without it "0" would also be found in
        // "0.5".
        EXPECT_NE(run.toJsonl().find("\"milliseconds\":" + text + ","), std::string::npos) << text;
    }
}

// The position of a result does not count: Blocked, Fail, Blocked gives 1. A run without results
// gives 0.
TEST(ValidationRun, ExitCodeIsFailBeforeBlockedBeforePass) {
    using S = ContractState;
    const std::vector<std::pair<std::vector<S>, int>> cases = {
        {{}, 0},
        {{S::Pass, S::Pass}, 0},
        {{S::Pass, S::Blocked}, 2},
        {{S::Blocked, S::Fail, S::Blocked}, 1},
        {{S::Fail}, 1},
    };
    for (const auto& [states, exitCode] : cases) {
        ValidationRun run;
        for (const S state : states) {
            run.results.push_back(resultWith(state));
        }
        EXPECT_EQ(run.exitCode(), exitCode) << states.size();
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
