/*
 * Three sets of rules are pinned here in-process, without starting any check program. Raw exit
 * statuses become a word and a count, counts become a single verdict, and command-line arguments
 * become options or a rejection. The first two form a chain: what `count` adds up for each status
 * is the kind of input `verdictOf` later weighs. The table of checks is pinned as well, because
 * its order and hypothesis flags decide how statuses are read.
 */
#include "zavk_runner/levelized_verdict.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zavk_runner/command_line.hpp"
#include "zavk_runner/levelized_check.hpp"

namespace Trelvik::Core::ZavkRunner {
namespace {

// Status 3 means inconclusive only for a hypothesis; from an ordinary check it is a failure.
// Anything other than 0, 2 and 3 fails either way, including -1 and 137.
TEST(LevelizedVerdict, RawStatusGivesTheWordAndTheCounter) {
    struct Case {
        int raw;
        bool hypothesis;
        const char* word;
        // A supported hypothesis counts twice, as passed and as supported, so `supported` is a
        // subset of `passed` and not a fifth outcome.
        LevelizedCounters counted;  // {passed, failed, blocked, inconclusive, supported}
    };
    const Case cases[] = {
        {0, false, "PASS", {1, 0, 0, 0, 0}},    {0, true, "SUPPORTED", {1, 0, 0, 0, 1}},
        {2, false, "BLOCKED", {0, 0, 1, 0, 0}}, {2, true, "BLOCKED", {0, 0, 1, 0, 0}},
        {3, false, "FAIL", {0, 1, 0, 0, 0}},    {3, true, "INCONCLUSIVE", {0, 0, 0, 1, 0}},
        {1, false, "FAIL", {0, 1, 0, 0, 0}},    {1, true, "FAIL", {0, 1, 0, 0, 0}},
        {-1, true, "FAIL", {0, 1, 0, 0, 0}},    {137, false, "FAIL", {0, 1, 0, 0, 0}},
        {4, true, "FAIL", {0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.raw) + (c.hypothesis ? " hypothesis" : " ordinary"));
        EXPECT_EQ(statusWord(c.raw, c.hypothesis), c.word);
        // Fresh counters for each case, so the expected numbers are what one status adds on its
        // own.
        LevelizedCounters counters;
        counters.count(c.raw, c.hypothesis);
        EXPECT_EQ(counters.passed, c.counted.passed);
        EXPECT_EQ(counters.failed, c.counted.failed);
        EXPECT_EQ(counters.blocked, c.counted.blocked);
        EXPECT_EQ(counters.inconclusive, c.counted.inconclusive);
        EXPECT_EQ(counters.supportedHypotheses, c.counted.supportedHypotheses);
    }
}

TEST(LevelizedVerdict, FailureBeatsBlockedWhichBeatsAnUnsupportedHypothesis) {
    struct Case {
        LevelizedCounters counters;  // {passed, failed, blocked, inconclusive, supported}
        Verdict verdict;
        const char* word;
    };
    // In each row but the all-zero one, the first four counters add up to 13. One supported
    // hypothesis is enough: {12, 0, 0, 1, 1} passes, while {11, 0, 0, 2, 0} has eleven passes and
    // no support, so it is inconclusive. Empty counters do not pass either.
    const Case cases[] = {
        {{13, 0, 0, 0, 2}, Verdict::Pass, "PASS"},
        {{12, 0, 0, 1, 1}, Verdict::Pass, "PASS"},
        {{11, 0, 0, 2, 0}, Verdict::Inconclusive, "INCONCLUSIVE"},
        {{0, 0, 0, 0, 0}, Verdict::Inconclusive, "INCONCLUSIVE"},
        {{12, 0, 1, 0, 1}, Verdict::Blocked, "BLOCKED"},
        {{0, 0, 13, 0, 0}, Verdict::Blocked, "BLOCKED"},
        {{0, 1, 12, 0, 0}, Verdict::Fail, "FAIL"},
        {{12, 1, 0, 0, 2}, Verdict::Fail, "FAIL"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = verdictOf(c.counters);
        EXPECT_EQ(verdict, c.verdict) << c.word;
        EXPECT_EQ(verdictWord(verdict), c.word);
    }
}

TEST(LevelizedChecks, TableOrderNamesAndHypothesisFlags) {
    const auto checks = levelizedChecks();
    // Fatal on a mismatch, since the indexes 10 and 12 used below must exist.
    ASSERT_EQ(checks.size(), 13u);
    // Ids, order and flags go into one string, with a star after each hypothesis, so a single
    // comparison shows any change.
    std::string ids;
    for (const LevelizedCheck& check : checks) {
        ids += std::string(check.id) + (check.hypothesis ? "* " : " ");
    }
    EXPECT_EQ(ids, "A01 A02 A03 A04 B01 B02 B03 C01 C02 D01 D02 H03* H03b* ");
    EXPECT_EQ(checks[10].group, "cuda-training-register-snapshot-parity");
    EXPECT_EQ(checks[10].executable, "quelna_zavk_levelized_cuda_training_parity_test");
    EXPECT_EQ(checks[12].executable, "quelna_zavk_levelized_h3b_test");
}

TEST(RunnerCommandLine, ReadsOptionsLeftToRight) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> binDir;  // compared only when the line parses
        bool json;
        bool parses;
    };
    // `--bin-dir` takes whatever argument follows it, even `--json` or an empty string, and the
    // last one given wins. It fails only when nothing follows. Option names must match exactly, so
    // `--bin-dir=a` and `--JSON` are rejected.
    const Case cases[] = {
        {{}, std::nullopt, false, true},
        {{"--json"}, std::nullopt, true, true},
        {{"--json", "--json"}, std::nullopt, true, true},
        {{"--bin-dir", "a", "--json", "--bin-dir", "b"}, "b", true, true},
        {{"--bin-dir", "--json"}, "--json", false, true},
        {{"--bin-dir", ""}, "", false, true},
        {{"--bin-dir"}, std::nullopt, false, false},
        {{"--json", "--bin-dir"}, std::nullopt, false, false},
        {{"-v"}, std::nullopt, false, false},
        {{"--bin-dir", "a", "extra"}, std::nullopt, false, false},
        {{"--bin-dir=a"}, std::nullopt, false, false},
        {{"--JSON"}, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& argument : c.arguments) {
            // Brackets keep an empty argument visible in the trace, as `[]`.
            line += "[" + argument + "]";
        }
        SCOPED_TRACE(line);
        const std::optional<RunnerOptions> options = parseRunnerArguments(c.arguments);
        ASSERT_EQ(options.has_value(), c.parses);
        if (!options) {
            continue;
        }
        EXPECT_EQ(options->json, c.json);
        // Fatal, because the comparison below dereferences the parsed directory.
        ASSERT_EQ(options->binDir.has_value(), c.binDir.has_value());
        if (c.binDir) {
            EXPECT_EQ(options->binDir->string(), *c.binDir);
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::ZavkRunner
