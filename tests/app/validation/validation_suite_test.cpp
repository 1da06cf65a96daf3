#include "app/validation/validation_suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/validation/contract_table.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::ScratchDirectory;

// A newline at the end adds no empty element, so the size of the result is the number of lines
// written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A binary directory into which the stand-in is linked under contract executable names.
class SuiteDirectory {
public:
    // Parents are created too, so a nested directory such as scratch / "bin" needs no preparation.
    explicit SuiteDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {
        std::filesystem::create_directories(directory_);
    }

    const std::filesystem::path& path() const { return directory_; }

    void link(const std::string& executable, const std::string& exitCode = "0") const {
        std::filesystem::create_symlink(QUELNA_CONTRACT_STANDIN, directory_ / executable);
        if (exitCode != "0") {
            writeFile(executable + ".exit", exitCode);
        }
    }

    void linkAll() const {
        for (const ContractCheck& row : buildContractTable()) {
            // Two rows share an executable; without this check the second of them would try to
            // create the same link again and throw.
            if (!std::filesystem::exists(directory_ / row.executable)) {
                link(row.executable);
            }
        }
    }

    void writeFile(const std::string& name, const std::string& text) const {
        std::ofstream(directory_ / name, std::ios::binary | std::ios::trunc) << text;
    }

    std::vector<std::string> calls() const {
        return lines(ScratchDirectory::readFile(directory_ / "calls.log"));
    }

private:
    std::filesystem::path directory_;
};

// The reference points into run.results, so the run has to outlive it. An unknown id throws, which
// fails the test instead of comparing with a wrong row.
const ContractCheckResult& resultOf(const ValidationRun& run, const std::string& id) {
    for (const ContractCheckResult& result : run.results) {
        if (result.check.id == id) {
            return result;
        }
    }
    throw std::out_of_range(id);
}

std::string executableOf(const std::string& id) {
    for (const ContractCheck& row : buildContractTable()) {
        if (row.id == id) {
            return row.executable;
        }
    }
    throw std::out_of_range(id);
}

TEST(ContractTable, HasFiftyRowsOverFortyNineExecutablesWithTheGroupAsFirstLetter) {
    const std::vector<ContractCheck> table = buildContractTable();
    ASSERT_EQ(table.size(), 50u);
    EXPECT_EQ(table.front().id, "A-01");
    EXPECT_EQ(table.back().id, "M-35");
    std::set<std::string> executables;
    for (const ContractCheck& row : table) {
        executables.insert(row.executable);
        EXPECT_EQ(row.group, row.id.substr(0, 1)) << row.id;
        // The flag is set on row I-01 and on no other.
        EXPECT_EQ(row.flag, row.id == "I-01") << row.id;
    }
    EXPECT_EQ(executables.size(), 49u);
    // Accounts for 50 rows having 49 executables: this is the one name used twice.
    EXPECT_EQ(executableOf("M-12"), executableOf("M-27"));
}

TEST(ValidationSuite, EmptyDirectoryBlocksEveryRowAsMissing) {
    const ScratchDirectory scratch;
    const ValidationRun run = runValidationSuite(scratch.path());

    ASSERT_EQ(run.results.size(), 50u);
    for (const ContractCheckResult& result : run.results) {
        EXPECT_EQ(result.state, ContractState::Blocked) << result.check.id;
        // -1 stands in for an exit code when no child ran.
        EXPECT_EQ(result.exitCode, -1) << result.check.id;
        EXPECT_EQ(result.diagnostic, "executable missing") << result.check.id;
    }
    EXPECT_EQ(run.exitCode(), 2);
    EXPECT_EQ(run.version, "orchestration-validation-v1");
    EXPECT_EQ(run.provenance, "canonical:A-M;binary-dir=" + scratch.path().string());
    // Without this check an empty tail would pass the digit search below, which starts at 14, the
    // length of "orchestration-".
    ASSERT_GT(run.runId.size(), std::string("orchestration-").size());
    EXPECT_EQ(run.runId.find_first_not_of("0123456789", 14), std::string::npos) << run.runId;

    const std::vector<std::string> evidence = lines(run.toJsonl());
    // One header, 50 checks and one summary.
    ASSERT_EQ(evidence.size(), 52u);
    EXPECT_EQ(evidence.back(), R"({"type":"summary","pass":0,"fail":0,"blocked":50,"exit_code":2})");
}

TEST(ValidationSuite, EveryRowStartsItsExecutableInTableOrderWithoutArgumentsInItsDirectory) {
    const ScratchDirectory scratch;
    const SuiteDirectory bin(scratch.path());
    bin.linkAll();

    const ValidationRun run = runValidationSuite(bin.path());

    // Includes the shared executable twice, since each row starts its own child even when an
    // earlier row ran the same file.
    std::vector<std::string> expectedCalls;
    for (const ContractCheck& row : buildContractTable()) {
        expectedCalls.push_back(row.executable);  // a clean call: no problem words after the name
    }
    EXPECT_EQ(bin.calls(), expectedCalls);
    for (const ContractCheckResult& result : run.results) {
        EXPECT_EQ(result.state, ContractState::Pass) << result.check.id;
        EXPECT_EQ(result.exitCode, 0) << result.check.id;
        EXPECT_EQ(result.diagnostic, "contract executable passed") << result.check.id;
        // The time is measured around a real child, so it cannot be zero here, unlike in results
        // filled by hand.
        EXPECT_GT(result.milliseconds, 0.0) << result.check.id;
    }
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(lines(run.toJsonl()).back(),
              R"({"type":"summary","pass":50,"fail":0,"blocked":0,"exit_code":0})");
}

// One row for each outcome: exit code 0 passes, 2 means blocked, and other codes fail. A child
// that could not be started is blocked, not failed.
TEST(ValidationSuite, ClassifiesEachWayAChildCanEnd) {
    const ScratchDirectory scratch;
    const SuiteDirectory bin(scratch.path());
    bin.link(executableOf("A-01"), "0");
    bin.link(executableOf("A-02"), "2");
    bin.link(executableOf("B-01"), "1");
    bin.link(executableOf("B-02"), "127");  // what a missing shared library gives
    // Death by a signal is reported as 128 plus the signal number, so SIGABRT, which is 6, gives
    // 134.
    bin.link(executableOf("C-01"), "abort");
    // The file exists, so it gets past the missing check and fails only at the start, with EACCES
    // in the diagnostic.
    bin.writeFile(executableOf("D-01"), "#!/bin/sh\nexit 0\n");  // no run bit

    const ValidationRun run = runValidationSuite(bin.path());

    struct Expected {
        std::string id;
        ContractState state;
        int exitCode;
        std::string diagnostic;
    };
    const std::vector<Expected> cases = {
        {"A-01", ContractState::Pass, 0, "contract executable passed"},
        {"A-02", ContractState::Blocked, 2, "contract executable blocked"},
        {"B-01", ContractState::Fail, 1, "contract executable returned 1"},
        {"B-02", ContractState::Fail, 127, "contract executable returned 127"},
        {"C-01", ContractState::Fail, 128 + SIGABRT, "contract executable returned 134"},
        {"D-01", ContractState::Blocked, -1, "posix_spawn failed: " + std::to_string(EACCES)},
        {"D-02", ContractState::Blocked, -1, "executable missing"},
    };
    for (const Expected& expected : cases) {
        const ContractCheckResult& result = resultOf(run, expected.id);
        EXPECT_EQ(result.state, expected.state) << expected.id;
        EXPECT_EQ(result.exitCode, expected.exitCode) << expected.id;
        EXPECT_EQ(result.diagnostic, expected.diagnostic) << expected.id;
    }
    // A failure outranks the blocked rows.
    EXPECT_EQ(run.exitCode(), 1);
    // Six of the 50 rows have a file, which leaves 44 missing; with A-02 and D-01 that makes 46
    // blocked.
    EXPECT_EQ(lines(run.toJsonl()).back(),
              R"({"type":"summary","pass":1,"fail":3,"blocked":46,"exit_code":1})");
}

TEST(ValidationSuite, RelativeBinaryDirectoryIsTakenFromTheCurrentDirectory) {
    const ScratchDirectory scratch;
    const SuiteDirectory bin(scratch / "bin");
    bin.link(executableOf("A-01"));
    bin.link(executableOf("A-02"), "1");

    // The current directory belongs to the whole process, so it is put back before the checks and
    // before later tests run.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    const ValidationRun run = runValidationSuite("bin");
    std::filesystem::current_path(previous);

    // Names without problem words show that each child still ran in its own directory, although
    // the suite was given a relative path.
    EXPECT_EQ(bin.calls(), (std::vector<std::string>{executableOf("A-01"), executableOf("A-02")}));
    EXPECT_EQ(resultOf(run, "A-01").state, ContractState::Pass);
    EXPECT_EQ(resultOf(run, "A-02").diagnostic, "contract executable returned 1");
    // The evidence records the absolute directory, not the "bin" that was passed.
    EXPECT_EQ(run.provenance, "canonical:A-M;binary-dir=" + (scratch / "bin").string());
}

TEST(ValidationSuite, EvidenceLinesAreJsonEvenForAnAwkwardDirectoryName) {
    const ScratchDirectory scratch;
    // Each of these characters needs escaping in JSON. The space after \x01 also ends the hex
    // escape, which would otherwise swallow any hex digits that follow.
    const SuiteDirectory bin(scratch / "say \"hi\"\\\n\t\x01 there");
    bin.link(executableOf("A-01"));
    bin.link(executableOf("B-01"), "abort");

    const ValidationRun run = runValidationSuite(bin.path());
    const std::vector<std::string> evidence = lines(run.toJsonl());
    // An unescaped line feed in the header would split it and give 53 lines.
    ASSERT_EQ(evidence.size(), 52u);

    const nlohmann::json header = nlohmann::json::parse(evidence.front());
    EXPECT_EQ(header.at("type"), "header");
    EXPECT_EQ(header.at("provenance"), run.provenance);
    EXPECT_EQ(header.at("run_id"), run.runId);
    for (std::size_t i = 0; i < run.results.size(); ++i) {
        const ContractCheckResult& result = run.results[i];
        const nlohmann::json check = nlohmann::json::parse(evidence[i + 1]);
        EXPECT_EQ(check.at("type"), "check");
        EXPECT_EQ(check.at("id"), result.check.id);
        EXPECT_EQ(check.at("invariants"), result.check.invariants);
        EXPECT_EQ(check.at("state"), contractStateText(result.state));
        EXPECT_EQ(check.at("exit_code"), result.exitCode);
        EXPECT_EQ(check.at("diagnostic"), result.diagnostic);
        EXPECT_TRUE(check.at("milliseconds").is_number());
    }
    const nlohmann::json summary = nlohmann::json::parse(evidence.back());
    EXPECT_EQ(summary.at("pass"), 1);
    EXPECT_EQ(summary.at("fail"), 1);
    // The two linked rows give one pass and one failure; the other 48 have no executable.
    EXPECT_EQ(summary.at("blocked"), 48);
}

// Gives the same answer to each request and records the requests, so a test can check both what
// was asked and what was made of the reply.
class FakeRunner final : public Platform::IChildProcessRunner {
public:
    explicit FakeRunner(Platform::ChildProcessResult answer) : answer_(std::move(answer)) {}
    Platform::ChildProcessResult run(const Platform::ChildProcessRequest& request) override {
        requests.push_back(request);
        return answer_;
    }
    std::vector<Platform::ChildProcessRequest> requests;

private:
    Platform::ChildProcessResult answer_;
};

TEST(ValidationSuite, RunnerFaultsBecomeResults) {
    const ScratchDirectory scratch;
    const ContractCheck row = buildContractTable().front();
    // An empty file is enough: it only has to exist for the check to reach the runner, and the
    // fake never executes it.
    scratch.write(row.executable, "");

    FakeRunner notStarted({false, -1, "open(/dev/null) failed: 24"});
    const ContractCheckResult blocked = runContractExecutable(row, scratch.path(), notStarted);
    EXPECT_EQ(blocked.state, ContractState::Blocked);
    EXPECT_EQ(blocked.exitCode, -1);
    // For a child that never started, the runner's own message becomes the diagnostic.
    EXPECT_EQ(blocked.diagnostic, "open(/dev/null) failed: 24");
    // Stops the test here if nothing was recorded, since the lines below index the first request.
    ASSERT_EQ(notStarted.requests.size(), 1u);
    EXPECT_EQ(notStarted.requests[0].program, scratch / row.executable);
    EXPECT_TRUE(notStarted.requests[0].arguments.empty());
    EXPECT_EQ(notStarted.requests[0].workingDirectory, scratch.path());
    EXPECT_EQ(notStarted.requests[0].output, Platform::ChildOutput::Discard);

    // Started, but its end could not be read.
    FakeRunner unread({true, -1, "waitpid failed: 10"});
    const ContractCheckResult failed = runContractExecutable(row, scratch.path(), unread);
    // A child that did start counts as failed even when its end is unknown, and the diagnostic is
    // built from the code -1, not from the runner's message.
    EXPECT_EQ(failed.state, ContractState::Fail);
    EXPECT_EQ(failed.exitCode, -1);
    EXPECT_EQ(failed.diagnostic, "contract executable returned -1");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
