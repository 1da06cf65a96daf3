/*
 * Tests the levelized validation with a fake process runner, so no real check program is started.
 * MixedRun fills a scratch directory with files named after the checks and scripts the answers.
 * The tests then call runLevelizedChecks directly, or go through runZavkValidation, which also
 * handles the arguments and the closing summary or JSON. What they compare is the fake's request
 * log and the two output streams. Expected results follow the order of levelizedChecks(), so
 * adding a check there changes several of them.
 */
#include "zavk_runner/levelized_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"
#include "zavk_runner/levelized_check.hpp"
#include "zavk_runner/runner_main.hpp"
#include "zavk_runner/verdict_json.hpp"

namespace Trelvik::Core::ZavkRunner {
namespace {

using Platform::ChildOutput;
using Platform::ChildProcessRequest;
using Platform::ChildProcessResult;
using Testing::ScratchDirectory;

// Keeps what was written apart from what was flushed, so a test can see what a child would have
// found already on the shared standard output when it started.
class FlushTrackingBuffer : public std::stringbuf {
public:
    // Holds the whole text up to the last flush, not just the newest part.
    std::string flushed;

protected:
    // Flushing the stream ends up here. str() returns all text written so far, and returning 0
    // reports success; -1 would set badbit on the stream.
    int sync() override {
        flushed = str();
        return 0;
    }
};

// Answers each program by file name (exit 0 unless told otherwise) and remembers every request
// together with the output that had been flushed when it came.
class FakeRunner final : public Platform::IChildProcessRunner {
public:
    // The buffer is borrowed and must outlive the runner. Without one, an empty string is logged
    // per request, which keeps flushedAtStart in step with requests.
    explicit FakeRunner(const FlushTrackingBuffer* out = nullptr) : out_(out) {}

    std::map<std::string, ChildProcessResult> answers;
    std::vector<ChildProcessRequest> requests;
    std::vector<std::string> flushedAtStart;

    ChildProcessResult run(const ChildProcessRequest& request) override {
        requests.push_back(request);
        flushedAtStart.push_back(out_ != nullptr ? out_->flushed : "");
        const auto answer = answers.find(request.program.filename().string());
        // The values are whether the program started, its exit status and an error text.
        return answer != answers.end() ? answer->second : ChildProcessResult{true, 0, ""};
    }

private:
    const FlushTrackingBuffer* out_;
};

std::string executableOf(std::string_view id) {
    for (const LevelizedCheck& check : levelizedChecks()) {
        if (check.id == id) {
            return std::string(check.executable);
        }
    }
    // A mistyped id stops the test here. Otherwise it would script an answer for a program that is
    // never requested.
    throw std::invalid_argument("no check " + std::string(id));
}

// Every program present except A02 and B01; A03 and H03 answer 3, D01 cannot start, C01 exits 1.
struct MixedRun {
    ScratchDirectory bin;
    FakeRunner runner;

    explicit MixedRun(const FlushTrackingBuffer* out = nullptr) : runner(out) {
        for (const LevelizedCheck& check : levelizedChecks()) {
            if (check.id != "A02" && check.id != "B01") {
                // An empty file is enough for a check to count as present, because the fake runner
                // does not execute it.
                bin.write(std::string(check.executable), "");
            }
        }
        // A03 and H03 share status 3 but not the outcome: A03 is reported as FAIL, H03 as
        // INCONCLUSIVE.
        runner.answers[executableOf("A03")] = {true, 3, ""};
        runner.answers[executableOf("H03")] = {true, 3, ""};
        runner.answers[executableOf("C01")] = {true, 1, ""};
        runner.answers[executableOf("D01")] = {false, -1, "posix_spawn failed: 13"};
    }
};

TEST(LevelizedRun, StartsPresentProgramsInTableOrderWithoutArguments) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        MixedRun mixed;
        std::ostringstream out;
        std::ostringstream err;

        const LevelizedRun run = runLevelizedChecks(mixed.bin.path(), json, mixed.runner, out, err);

        std::vector<std::string> started;
        for (const ChildProcessRequest& request : mixed.runner.requests) {
            EXPECT_EQ(request.program.parent_path(), mixed.bin.path());
            EXPECT_TRUE(request.arguments.empty());
            EXPECT_TRUE(request.workingDirectory.empty());
            // In JSON mode the children's own output is discarded, or it would mix with the single
            // verdict line on standard output.
            EXPECT_EQ(request.output, json ? ChildOutput::Discard : ChildOutput::Inherit);
            started.push_back(request.program.filename().string());
        }
        std::vector<std::string> expected;
        for (const LevelizedCheck& check : levelizedChecks()) {
            if (check.id != "A02" && check.id != "B01") {
                expected.emplace_back(check.executable);
            }
        }
        EXPECT_EQ(started, expected);
        // In table order, 2 stands for the absent A02 and B01, although nothing ran for them, and
        // -1 for D01, which could not start. The other entries are the exit statuses as answered.
        EXPECT_EQ(run.rawStatuses, (std::vector<std::int32_t>{0, 2, 3, 0, 2, 0, 0, 1, 0, -1, 0, 3, 0}));
        // At this level JSON mode leaves both streams empty, even for the failed start of D01,
        // while text mode writes to both.
        EXPECT_EQ(out.str().empty(), json);
        EXPECT_EQ(err.str().empty(), json);
    }
}

TEST(LevelizedRun, TextModeWritesALinePerCheckThenTheSummary) {
    MixedRun mixed;
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> arguments = {"--bin-dir", mixed.bin.path().string()};

    const int exitCode = runZavkValidation(arguments, out, err, mixed.runner);

    // The seven passes are six PASS lines and the SUPPORTED H03b, and 7 + 3 + 2 + 1 accounts for
    // all 13 checks. The failed checks bring the verdict FAIL and exit code 1.
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(out.str(),
              "  [PASS] A01 language-and-ir\n"
              "  [BLOCKED] A02 artifact-resume\n"
              "  [FAIL] A03 feedforward-and-bptt\n"
              "  [PASS] A04 registers-copy\n"
              "  [BLOCKED] B01 profile-accounting\n"
              "  [PASS] B02 strong-baselines\n"
              "  [PASS] B03 structural-ablation\n"
              "  [FAIL] C01 command-safety\n"
              "  [PASS] C02 rag-safety\n"
              "  [FAIL] D01 cuda-inference-diagnostic\n"
              "  [PASS] D02 cuda-training-register-snapshot-parity\n"
              "  [INCONCLUSIVE] H03 preregistered-long-loopback\n"
              "  [SUPPORTED] H03b preregistered-calibrated-horizon\n"
              "Levelized ZAVK validation: 7 passed, 3 failed, 2 blocked, 1 inconclusive\n"
              "VERDICT: FAIL\n");
    EXPECT_EQ(err.str(), "quelna_validate_zavk_levelized: cannot start " +
                             (mixed.bin / executableOf("D01")).string() + ": posix_spawn failed: 13\n");
}

TEST(LevelizedRun, JsonModeWritesOnlyTheVerdictLineInItsMemberOrder) {
    MixedRun mixed;
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> arguments = {"--json", "--bin-dir", mixed.bin.path().string()};

    const int exitCode = runZavkValidation(arguments, out, err, mixed.runner);

    // H03b counts in both passed and supported_hypotheses. The verdict member is a number, here
    // equal to the exit code.
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(out.str(),
              R"({"schema":"quelna-zavk-levelized-validation/1","runtime":"zavk-levelized-experimental",)"
              R"("legacy_runtime_alias":"zavk-v2","checks":[)"
              R"({"id":"A01","group":"language-and-ir","status":"PASS"},)"
              R"({"id":"A02","group":"artifact-resume","status":"BLOCKED"},)"
              R"({"id":"A03","group":"feedforward-and-bptt","status":"FAIL"},)"
              R"({"id":"A04","group":"registers-copy","status":"PASS"},)"
              R"({"id":"B01","group":"profile-accounting","status":"BLOCKED"},)"
              R"({"id":"B02","group":"strong-baselines","status":"PASS"},)"
              R"({"id":"B03","group":"structural-ablation","status":"PASS"},)"
              R"({"id":"C01","group":"command-safety","status":"FAIL"},)"
              R"({"id":"C02","group":"rag-safety","status":"PASS"},)"
              R"({"id":"D01","group":"cuda-inference-diagnostic","status":"FAIL"},)"
              R"({"id":"D02","group":"cuda-training-register-snapshot-parity","status":"PASS"},)"
              R"({"id":"H03","group":"preregistered-long-loopback","status":"INCONCLUSIVE"},)"
              R"({"id":"H03b","group":"preregistered-calibrated-horizon","status":"SUPPORTED"}],)"
              R"("passed":7,"failed":3,"blocked":2,"inconclusive":1,"supported_hypotheses":1,"verdict":1})"
              "\n");
    EXPECT_EQ(err.str(), "");
}

TEST(LevelizedRun, TextModeFlushesEveryEarlierLineBeforeAProgramStarts) {
    FlushTrackingBuffer buffer;
    std::ostream out(&buffer);
    std::ostringstream err;
    MixedRun mixed(&buffer);

    runLevelizedChecks(mixed.bin.path(), false, mixed.runner, out, err);

    // Each program starts when the lines of all checks before it have been flushed.
    std::vector<std::string> lines;
    std::istringstream written(buffer.str());
    for (std::string line; std::getline(written, line);) {
        lines.push_back(line + "\n");
    }
    // One line per check: runLevelizedChecks does not write the summary and verdict lines.
    ASSERT_EQ(lines.size(), 13u);
    std::size_t request = 0;
    std::string before;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A blocked check uses up no request, but its line still counts as earlier output. A03 has
        // the third line and the second request, so the text flushed at its start must hold the
        // A01 and A02 lines.
        if (lines[i].find("BLOCKED") == std::string::npos) {
            ASSERT_LT(request, mixed.runner.flushedAtStart.size());
            EXPECT_EQ(mixed.runner.flushedAtStart[request++], before) << "before " << lines[i];
        }
        before += lines[i];
    }
    EXPECT_EQ(request, mixed.runner.requests.size());
}

TEST(LevelizedRun, UsageErrorRunsNothing) {
    MixedRun mixed;
    std::ostringstream out;
    std::ostringstream err;
    // The last --bin-dir lacks its value, which makes the whole command line invalid although the
    // first one is complete. A failed validation also returns 1, so the usage text is what tells
    // the two apart.
    const std::vector<std::string> arguments = {"--bin-dir", mixed.bin.path().string(), "--bin-dir"};

    EXPECT_EQ(runZavkValidation(arguments, out, err, mixed.runner), 1);
    EXPECT_EQ(err.str(), "usage: quelna_validate_zavk_levelized [--bin-dir DIR] [--json]\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(mixed.runner.requests.empty());
}

}  // namespace
}  // namespace Trelvik::Core::ZavkRunner
