// The real quelna_validate_zavk_levelized program against bin directories of stand-in test programs
// (shell scripts with chosen exit codes).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "captured_run.hpp"
#include "support/scratch_directory.hpp"
#include "zavk_runner/levelized_check.hpp"

namespace Trelvik::Core::ZavkRunner {
namespace {

using Testing::CapturedRun;
using Testing::runCaptured;
using Testing::ScratchDirectory;

const std::filesystem::path kProgram = QUELNA_ZAVK_RUNNER_PROGRAM;

// Stand-in bodies by check id; absent ids are missing. Two bodies stand for something else in the
// program's place: a directory, or a script without the run bit.
using StandIns = std::map<std::string, std::string>;
// `install` compares bodies with these two markers before treating them as shell text, so neither
// may equal a real script body.
const std::string kDirectory = "<directory>";
const std::string kNotExecutable = "<not executable>";

// Noisy on both streams, as real test programs are.
std::string exitingWith(int code) {
    return "echo \"stdout of $0\"; echo \"stderr of $0\" >&2; exit " + std::to_string(code);
}

StandIns allChecks(int ordinary, int hypothesis) {
    StandIns standIns;
    for (const LevelizedCheck& check : levelizedChecks()) {
        standIns[std::string(check.id)] = exitingWith(check.hypothesis ? hypothesis : ordinary);
    }
    return standIns;
}

// The map is taken by value, so the calls can be nested inside a case table, each working on its
// own copy. An existing body for the id is replaced.
StandIns with(StandIns standIns, const std::string& id, const std::string& body) {
    standIns[id] = body;
    return standIns;
}

// With its id gone, `install` creates nothing for the check, and the runner is expected to report
// it as BLOCKED.
StandIns without(StandIns standIns, const std::string& id) {
    standIns.erase(id);
    return standIns;
}

// The loop follows the runner's own table, not the map, so a mistyped id in a test is silently
// skipped and its body is never installed.
void install(const ScratchDirectory& bin, const StandIns& standIns) {
    for (const LevelizedCheck& check : levelizedChecks()) {
        const auto found = standIns.find(std::string(check.id));
        if (found == standIns.end()) {
            continue;
        }
        if (found->second == kDirectory) {
            std::filesystem::create_directories(bin / std::string(check.executable));
        } else if (found->second == kNotExecutable) {
            // The script would exit 0 if it ran, so a FAIL for this check comes from the program
            // not being startable and not from its exit code.
            bin.write(std::string(check.executable), "#!/bin/sh\nexit 0\n");
        } else {
            bin.script(std::string(check.executable), found->second);
        }
    }
}

// Splits at any whitespace, so the trailing spaces in the status strings below do no harm.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

TEST(ZavkRunnerProgram, JsonVerdictForEachKindOfRun) {
    struct Case {
        const char* name;
        StandIns standIns;
        std::string statuses;  // the 13 status words in table order
        // Serves as both the expected exit code and the JSON `verdict` number: 0 pass, 1 fail, 2
        // blocked, 3 inconclusive.
        int verdict;
    };
    const std::string pass11 = "PASS PASS PASS PASS PASS PASS PASS PASS PASS PASS PASS ";
    const std::string blocked11 =
        "BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED "
        "BLOCKED BLOCKED ";
    // A missing program is blocked, but one that is present and cannot run, or dies from a signal,
    // is a failure. In "failure beside blocked" C02 exits 1, H03 exits 0 and the other eleven are
    // missing. That gives 1 failed, 1 passed and 11 blocked, and the single failure decides the
    // verdict.
    const Case cases[] = {
        {"empty bin directory", {}, blocked11 + "BLOCKED BLOCKED", 2},
        {"all pass", allChecks(0, 0), pass11 + "SUPPORTED SUPPORTED", 0},
        {"hypotheses inconclusive", allChecks(0, 3), pass11 + "INCONCLUSIVE INCONCLUSIVE", 3},
        {"one hypothesis supported", with(allChecks(0, 3), "H03b", exitingWith(0)),
         pass11 + "INCONCLUSIVE SUPPORTED", 0},
        {"ordinary check exits 3", with(allChecks(0, 0), "B02", exitingWith(3)),
         "PASS PASS PASS PASS PASS FAIL PASS PASS PASS PASS PASS SUPPORTED SUPPORTED", 1},
        {"exit 2 blocks", with(allChecks(0, 0), "A04", exitingWith(2)),
         "PASS PASS PASS BLOCKED PASS PASS PASS PASS PASS PASS PASS SUPPORTED SUPPORTED", 2},
        {"failure beside blocked",
         {{"C02", exitingWith(1)}, {"H03", exitingWith(0)}},
         "BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED BLOCKED FAIL BLOCKED BLOCKED SUPPORTED "
         "BLOCKED",
         1},
        {"blocked beats unsupported", without(allChecks(0, 0), "H03b"), pass11 + "SUPPORTED BLOCKED", 2},
        {"directory in a program's place", with(allChecks(0, 0), "A01", kDirectory),
         "FAIL PASS PASS PASS PASS PASS PASS PASS PASS PASS PASS SUPPORTED SUPPORTED", 1},
        {"killed by a signal", with(allChecks(0, 0), "D02", "kill -KILL $$"),
         "PASS PASS PASS PASS PASS PASS PASS PASS PASS PASS FAIL SUPPORTED SUPPORTED", 1},
        {"program without run bit", with(allChecks(0, 0), "C01", kNotExecutable),
         "PASS PASS PASS PASS PASS PASS PASS FAIL PASS PASS PASS SUPPORTED SUPPORTED", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory bin;
        const ScratchDirectory scratch;
        install(bin, c.standIns);

        const CapturedRun run =
            runCaptured(kProgram, {"--bin-dir", bin.path().string(), "--json"}, scratch.path());

        EXPECT_EQ(run.exitCode, c.verdict);
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        ASSERT_EQ(run.out.back(), '\n');
        // The ordered variant keeps keys as they appear in the text; plain `nlohmann::json` would
        // sort them and hide a change of order.
        const nlohmann::ordered_json verdict = nlohmann::ordered_json::parse(run.out);
        std::vector<std::string> keys;
        for (const auto& item : verdict.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"schema", "runtime", "legacy_runtime_alias", "checks",
                                                  "passed", "failed", "blocked", "inconclusive",
                                                  "supported_hypotheses", "verdict"}));
        EXPECT_EQ(verdict["verdict"], c.verdict);
        std::vector<std::string> statuses;
        // Looking up a word that never occurred yields 0, so each counter can be compared even
        // when no check has that status.
        std::map<std::string, int> tally;
        for (const auto& check : verdict["checks"]) {
            statuses.push_back(check["status"]);
            ++tally[check["status"]];
        }
        EXPECT_EQ(statuses, words(c.statuses));
        // The counters must agree with the listed statuses. With one hypothesis supported, 11 PASS
        // and 1 SUPPORTED give 12 passed, 1 supported and 1 inconclusive.
        EXPECT_EQ(verdict["passed"], tally["PASS"] + tally["SUPPORTED"]);
        EXPECT_EQ(verdict["supported_hypotheses"], tally["SUPPORTED"]);
        EXPECT_EQ(verdict["failed"], tally["FAIL"]);
        EXPECT_EQ(verdict["blocked"], tally["BLOCKED"]);
        EXPECT_EQ(verdict["inconclusive"], tally["INCONCLUSIVE"]);
    }
}

// Pins the order of the text output: a program's own lines come before its status line, and both
// come before those of the next check. A status line held back in a buffer while a child writes
// directly would break it.
TEST(ZavkRunnerProgram, TextLinesFollowEachProgramsOwnOutput) {
    const ScratchDirectory bin;
    const ScratchDirectory scratch;
    StandIns standIns;
    for (const LevelizedCheck& check : levelizedChecks()) {
        // No explicit `exit` is needed, as the script ends with the status of `echo`, which is 0.
        standIns[std::string(check.id)] = "echo 'output of " + std::string(check.id) + "'";
    }
    install(bin, without(standIns, "B01"));

    const CapturedRun run = runCaptured(kProgram, {"--bin-dir", bin.path().string()}, scratch.path());

    std::string expected;
    for (const LevelizedCheck& check : levelizedChecks()) {
        const std::string id(check.id);
        // The missing B01 prints nothing of its own but still gets a status line.
        if (id != "B01") {
            expected += "output of " + id + "\n";
        }
        expected += "  [" +
                    std::string(id == "B01"        ? "BLOCKED"
                                : check.hypothesis ? "SUPPORTED"
                                                   : "PASS") +
                    "] " + id + " " + std::string(check.group) + "\n";
    }
    // Ten of the eleven ordinary checks pass, and the two supported hypotheses bring the count to
    // 12.
    expected +=
        "Levelized ZAVK validation: 12 passed, 0 failed, 1 blocked, 0 inconclusive\nVERDICT: BLOCKED\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exitCode, 2);
}

TEST(ZavkRunnerProgram, UsageErrorsPrintTheUsageLineAndRunNoCheck) {
    const ScratchDirectory bin;
    StandIns standIns;
    for (const LevelizedCheck& check : levelizedChecks()) {
        standIns[std::string(check.id)] = "touch '" + (bin / "ran").string() + "'";
    }
    install(bin, standIns);
    const std::string dir = bin.path().string();
    // The first and third lines name a valid directory before the mistake, so a runner that acted
    // on options while still reading them would start the checks.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--bin-dir", dir, "--json", "--bin-dir"},
        {"--bin-dir"},
        {"--bin-dir", dir, "-v"},
        {"--json", "--verbose"},
        {"--bin-dir=" + dir},
    };
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(arguments.back());
        const ScratchDirectory scratch;
        const CapturedRun run = runCaptured(kProgram, arguments, scratch.path());
        // A failed check also gives exit code 1, so it takes the usage line and the empty stdout
        // to tell the two apart.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "usage: quelna_validate_zavk_levelized [--bin-dir DIR] [--json]\n");
        EXPECT_EQ(run.out, "");
    }
    // Looked at once after the loop, because the runs share one bin directory and a marker from
    // any of them would still be there.
    EXPECT_FALSE(std::filesystem::exists(bin / "ran"));
}

TEST(ZavkRunnerProgram, DefaultBinDirectoryIsTheProgramsOwn) {
    const ScratchDirectory bin;
    const ScratchDirectory scratch;
    install(bin, allChecks(0, 0));
    std::filesystem::copy_file(kProgram, bin / "runner");
    std::filesystem::permissions(bin / "runner", std::filesystem::perms::owner_all);

    const CapturedRun run = runCaptured(bin / "runner", {"--json"}, scratch.path());

    EXPECT_EQ(run.exitCode, 0);
    // Matches raw text, so it also depends on the key order and on compact JSON without spaces.
    // The 13 passes are 11 ordinary checks and 2 supported hypotheses.
    EXPECT_NE(run.out.find(R"("passed":13,"failed":0,"blocked":0,"inconclusive":0,"supported_hypotheses":2)"),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace Trelvik::Core::ZavkRunner
