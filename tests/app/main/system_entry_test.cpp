// The main program as a user starts it: the real binary and the links the build places next to it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/validation/contract_table.hpp"
#include "app/main/system_entry.hpp"
#include "app/main/system_tool_descriptor.hpp"
#include "cli/cli_contract_json.hpp"
#include "cli/cli_help.hpp"
#include "cli/cli_parse.hpp"
#include "declaration/quelna_error.hpp"
#include "declaration/system_parser.hpp"
#include "app/program_run.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::ProgramRun;
using Testing::ScratchDirectory;

// The macro has to expand to a quoted string, because it is joined with "/bin" as adjacent
// literals at compile time.
const std::filesystem::path kBinaryDirectory = QUELNA_BINARY_DIR "/bin";
// Each name serves both as the link to start and as the key of the tool's descriptor.
const std::vector<std::string> kTools = {"quelna_system_run", "quelna_system_inspect", "quelna_system_replay",
                                         "quelna_system_benchmark"};

// Starts the tool through its link, under its own path as argv[0].
ProgramRun runTool(const std::string& tool, std::vector<std::string> arguments = {}) {
    const std::filesystem::path program = kBinaryDirectory / tool;
    // The caller gives only the real arguments; the path goes in front of them as argv[0], from
    // which the program takes the tool's name.
    arguments.insert(arguments.begin(), program.string());
    return Testing::runProgram(program, std::move(arguments));
}

// Rendered in the test process from the same descriptor, so a change of wording in the help does
// not break the tests; they compare what the binary prints with what the renderer gives.
std::string help(const std::string& tool) {
    return Runtime::Cli::renderCliHelp(Runtime::Cli::systemToolDescriptor(tool));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty last line, but blank lines inside the text are kept:
    // "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all, so callers that use
    // front() or back() need some output.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The message the parse raises for these arguments.
std::string parseError(const std::string& tool, const std::vector<std::string>& arguments) {
    // The pointers refer to the strings of `tool` and `arguments`, which outlive the call. No null
    // pointer ends the array; the parser is given the count.
    std::vector<const char*> argv = {tool.c_str()};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    try {
        Runtime::Cli::parseCommandLine(Runtime::Cli::systemToolDescriptor(tool),
                                       static_cast<int>(argv.size()), argv.data());
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    // Arguments that parse are a mistake in the test itself, so it fails here instead of comparing
    // against an empty message.
    throw std::logic_error("the arguments parse");
}

TEST(SystemEntry, HelpAndContractExitZeroForEveryTool) {
    for (const std::string& tool : kTools) {
        const auto descriptor = Runtime::Cli::systemToolDescriptor(tool);
        // Both spellings of help are covered, and --json turns the help into the contract whether
        // it stands before or after it.
        const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"--help"}, Runtime::Cli::renderCliHelp(descriptor)},
            {{"-h"}, Runtime::Cli::renderCliHelp(descriptor)},
            {{"--help", "--json"}, Runtime::Cli::renderCliContractJson(descriptor)},
            {{"--json", "-h"}, Runtime::Cli::renderCliContractJson(descriptor)},
        };
        for (const auto& [arguments, expected] : cases) {
            const ProgramRun run = runTool(tool, arguments);
            EXPECT_EQ(run.exitCode, 0) << tool << " " << arguments.front();
            EXPECT_EQ(run.out, expected) << tool << " " << arguments.front();
            // Standard error must stay empty too, so a stray warning fails the test.
            EXPECT_EQ(run.err, "") << tool << " " << arguments.front();
        }
    }
}

TEST(SystemEntry, UnwritableStandardOutputFailsTheRun) {
    std::ostringstream out;
    // A stream with badbit set refuses every write. This is why the test calls runSystemProgram
    // directly with its own streams instead of starting the binary.
    out.setstate(std::ios::badbit);
    std::ostringstream err;
    const char* argv[] = {"quelna_system_replay", "--help"};
    // The help request itself is correct, so the exit code 1 can only come from the failed output.
    EXPECT_EQ(runSystemProgram(2, argv, out, err), 1);
    EXPECT_EQ(err.str(), "quelna_system_replay: cannot write standard output\n");
}

// The thread count is checked before anything else, so even a request for help fails on it.
TEST(SystemEntry, BadThreadCountFailsBeforeAnyWork) {
    // Zero, an empty value, a word and a negative number are refused; 1025 is positive but refused
    // as well, with the same message, so there is also an upper bound.
    for (const char* value : {"0", "", "eight", "-2", "1025"}) {
        // The variable is set in the test process and reaches the tool through the inherited
        // environment.
        ASSERT_EQ(setenv("QUELNA_THREADS", value, 1), 0);
        const ProgramRun run = runTool("quelna_system_run", {"--help"});
        EXPECT_EQ(run.exitCode, 1) << value;
        EXPECT_EQ(run.err, "quelna_system_run: QUELNA_THREADS must be a positive integer\n") << value;
        EXPECT_EQ(run.out, "") << value;
    }
    // A good value shows that the failures above came from the value and not from the variable
    // being set.
    ASSERT_EQ(setenv("QUELNA_THREADS", "3", 1), 0);
    EXPECT_EQ(runTool("quelna_system_run", {"--help"}).exitCode, 0);
    // Later tests start tools from this same process, so the variable must not stay behind.
    ASSERT_EQ(unsetenv("QUELNA_THREADS"), 0);
}

TEST(SystemEntry, ParseErrorPrintsMessageBlankLineAndHelpAndExitsTwo) {
    // The cases cover an unknown option, a malformed value, a directory given together with
    // --system, no file, one file too many, and --json without a request for help. parseError
    // throws if one of them should ever parse.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"quelna_system_run", {"--no-such-option"}},
        {"quelna_system_run", {"--until", "soon"}},
        {"quelna_system_run", {"bin", "--system", "s.quelna"}},
        {"quelna_system_inspect", {}},
        {"quelna_system_replay", {"a.jsonl", "b.jsonl"}},
        {"quelna_system_benchmark", {"--json"}},
    };
    for (const auto& [tool, arguments] : cases) {
        const ProgramRun run = runTool(tool, arguments);
        EXPECT_EQ(run.exitCode, 2) << tool;
        // The whole of standard error is compared, so the blank line and the help must follow the
        // message exactly, with nothing after them.
        EXPECT_EQ(run.err, tool + ": " + parseError(tool, arguments) + "\n\n" + help(tool)) << tool;
        EXPECT_EQ(run.out, "") << tool;
    }
}

TEST(SystemEntry, UnknownProgramNameExitsOneWithoutHelp) {
    const ScratchDirectory scratch;
    // Names must match exactly: other capitals or an added ".test" make a known tool unknown,
    // although the link leads to the same binary.
    for (const std::string name : {"Quelna_System_Run", "quelna_system_run.test", "other"}) {
        const std::filesystem::path link = scratch / name;
        std::filesystem::create_symlink(kBinaryDirectory / "quelna_system_run", link);
        const ProgramRun run = Testing::runProgram(link, {link.string(), "--help"});
        // The exit code is 1 and not the 2 of a parse error: without a descriptor there are no
        // options to parse and no help to show.
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_EQ(run.err, name + ": unknown system tool descriptor: " + name + "\n") << name;
        EXPECT_EQ(run.out, "") << name;
    }
    // Without any argument vector there is no name at all.
    const ProgramRun nameless = Testing::runProgram(kBinaryDirectory / "quelna_system_run", {});
    EXPECT_EQ(nameless.exitCode, 1);
    // The name is empty in both places where it would stand, before the colon and at the end.
    EXPECT_EQ(nameless.err, ": unknown system tool descriptor: \n");
}

TEST(SystemEntry, DeclarationErrorIsReportedWithItsLineAndColumn) {
    // The text breaks off inside the engine declaration on its third line. The position is not
    // written into the test but taken from the parser below.
    const std::string text = "quelna \"1\";\nsystem demo {\n  engine e using warp config \"c\" {}\n}\n";
    std::string expected;
    try {
        Quelna::parseSystemText(text, "bad.quelna");
    } catch (const Quelna::QuelnaError& error) {
        expected = std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.what();
    }
    // If the parser accepted the text, `expected` would still be empty and the comparison below
    // would prove nothing.
    ASSERT_NE(expected, "");

    const ScratchDirectory scratch;
    const std::filesystem::path system = scratch.write("bad.quelna", text);
    const std::filesystem::path manifest = scratch.write("artifacts.json", "{}");
    // Every other argument is in order, so the declaration is the only thing left to fail. The
    // printed message carries line and column but not the file's path.
    const ProgramRun run =
        runTool("quelna_system_run", {"--system", system.string(), "--artifact-manifest", manifest.string(),
                                      "--dry-run", "--output-dir", (scratch / "out").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "quelna_system_run: " + expected + "\n");
    EXPECT_EQ(run.out, "");
}

// Failures of the system command after the parse, bad option values included, exit 1 without help,
// and the validation suite never runs.
TEST(SystemEntry, SystemCommandFailuresExitOneWithTheirMessageAlone) {
    const ScratchDirectory scratch;
    // This declaration has to be valid, so that the second case gets past it and fails on the
    // manifest.
    const std::filesystem::path system =
        scratch.write("app.quelna",
                      "quelna \"1\";\n"
                      "system demo {\n"
                      "  engine source using sync config \"cfg-source\" {\n"
                      "    output out schema \"signal/1\" shape [4] dtype float32 clock sync;\n"
                      "  }\n"
                      "  engine sink using sync config \"cfg-sink\" {\n"
                      "    input in schema \"signal/1\" shape [4] dtype float32 clock sync;\n"
                      "  }\n"
                      "  connect wire source.out -> sink.in delay 1 ms queue 4 overflow block;\n"
                      "}\n");
    // A lone brace is broken JSON. The first case passes the same file but expects only the
    // missing declaration to be reported, which pins the order: declaration first, manifest
    // second.
    const std::filesystem::path manifest = scratch.write("artifacts.json", "{");
    const std::string missing = (scratch / "missing.quelna").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--system", missing, "--artifact-manifest", manifest.string(), "--dry-run", "--output-dir", "out"},
         "cannot open Quelna system declaration: " + missing},
        {{"--system", system.string(), "--artifact-manifest", manifest.string(), "--dry-run", "--output-dir",
          "out"},
         "system artifact manifest is invalid JSON"},
    };
    for (const auto& [arguments, message] : cases) {
        const ProgramRun run = runTool("quelna_system_run", arguments);
        // Exit code 1 keeps these failures apart from parse errors, which exit 2 and print the
        // help.
        EXPECT_EQ(run.exitCode, 1) << message;
        EXPECT_EQ(run.err, "quelna_system_run: " + message + "\n");
        EXPECT_EQ(run.out, "") << message;
    }
}

// User text in a message (an option, a path, the program's own name) never starts a second line.
TEST(SystemEntry, MessagesEchoUserTextEscapedOnOneLine) {
    const ProgramRun option = runTool("quelna_system_run", {"--no-such\noption"});
    EXPECT_EQ(option.exitCode, 2);
    // Only the first line is compared because the help follows it. In the expected text "\\x0a" is
    // four visible characters, not a newline.
    EXPECT_EQ(lines(option.err).front(), "quelna_system_run: unknown argument: --no-such\\x0aoption");

    // The path holds a newline and the byte 0xff, which is never valid in UTF-8; both must come
    // out as escapes.
    const ProgramRun path = runTool("quelna_system_inspect", {"no/such\n\xff.json"});
    EXPECT_EQ(path.exitCode, 1);
    EXPECT_EQ(path.err, "quelna_system_inspect: cannot open artifact: no/such\\x0a\\xff.json\n");

    const ScratchDirectory scratch;
    const std::filesystem::path link = scratch / "odd\nname";
    std::filesystem::create_symlink(kBinaryDirectory / "quelna_system_run", link);
    const ProgramRun named = Testing::runProgram(link, {link.string(), "--help"});
    EXPECT_EQ(named.exitCode, 1);
    // The program's name is printed twice, as the prefix and inside the message, and has to be
    // escaped in both.
    EXPECT_EQ(named.err, "odd\\x0aname: unknown system tool descriptor: odd\\x0aname\n");
}

// The bound holds for the whole line, the tool's name and ": " included.
TEST(SystemEntry, EveryPrintedLineStaysWithin1024BytesWithItsPrefix) {
    // The option is 3002 bytes long, so the line must be cut.
    const std::string huge = "--" + std::string(3000, 'x');
    const ProgramRun option = runTool("quelna_system_run", {huge});
    EXPECT_EQ(option.exitCode, 2);
    const std::string first = lines(option.err).front();
    // The newline is not counted, as lines() drops it. The prefix "quelna_system_run: " takes 19
    // bytes and "unknown argument: " 18, which leaves 987 for the option: 984 of its own bytes and
    // the three dots.
    EXPECT_EQ(first.size(), 1024u);
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // line.
    EXPECT_EQ(first.rfind("quelna_system_run: unknown argument: --xxx", 0), 0u) << first.substr(0, 80);
    EXPECT_EQ(first.substr(first.size() - 3), "...");
}

// One run of a tool on a file with the given content, and everything the run must produce. An
// empty `err` stands for an empty standard error, without even the prefix.
struct FileToolCase {
    std::string tool;
    std::string content;
    int exitCode;
    std::string out;
    std::string err;  // after the tool name and ": "
};

void expectFileTool(const std::vector<FileToolCase>& cases) {
    for (const FileToolCase& expected : cases) {
        // A new directory for each case, so no case sees the file of the one before.
        const ScratchDirectory scratch;
        const std::filesystem::path file = scratch.write("input", expected.content);
        const ProgramRun run = runTool(expected.tool, {file.string()});
        EXPECT_EQ(run.exitCode, expected.exitCode) << expected.tool << " " << expected.content;
        EXPECT_EQ(run.out, expected.out) << expected.tool << " " << expected.content;
        EXPECT_EQ(run.err, expected.err.empty() ? "" : expected.tool + ": " + expected.err + "\n")
            << expected.tool << " " << expected.content;
    }
}

// One message for two conditions, an empty file and content holding "0x"; the inspect, replay and
// benchmark tests all expect it.
const std::string kGuard = "empty artifact or raw pointer-like content";

TEST(SystemEntry, InspectAcceptsOnlyARelease4ManifestWithKnownLimits) {
    const std::string valid = "{\"release\": \"4.0.0\", \"known_limits\": []}\n";
    const std::string inspect = "quelna_system_inspect";
    // The second case holds the same data as the first but without spaces after the colons, and is
    // refused: the manifest is matched by its text, not by its JSON value. The fourth would pass
    // but for the "0x" in its extra field. The byte count takes in the final newline, 41 for this
    // manifest.
    expectFileTool({
        {inspect, valid, 0, "system-inspect manifest=VALID bytes=" + std::to_string(valid.size()) + "\n", ""},
        {inspect, "{\"release\":\"4.0.0\",\"known_limits\":[]}", 1, "", "invalid release manifest"},
        {inspect, "{\"release\": \"4.0.0\"}", 1, "", "invalid release manifest"},
        {inspect, "{\"release\": \"4.0.0\", \"known_limits\": [], \"sha\": \"0xab\"}", 1, "", kGuard},
        {inspect, "", 1, "", kGuard},
    });

    // A file that cannot be opened has its own message and is not mistaken for an empty one.
    const ProgramRun missing = runTool(inspect, {"no/such/manifest.json"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, inspect + ": cannot open artifact: no/such/manifest.json\n");
}

const std::string kHeader = "{\"type\":\"header\",\"version\":\"v\",\"run_id\":\"r\",\"provenance\":\"p\"}\n";
// Has no line end, unlike the header above, so that each test can choose its own: "\n", "\r\n" or
// none.
const std::string kCheck = "{\"type\":\"check\",\"id\":\"A-01\",\"state\":\"PASS\"}";

TEST(SystemEntry, ReplayEchoesEvidenceAndExitsZeroOnlyForACleanSummary) {
    const std::string replay = "quelna_system_replay";
    const std::string clean =
        kHeader + kCheck + "\n{\"type\":\"summary\",\"pass\":1,\"fail\":0,\"blocked\":0}\n";
    const std::string blocked = kHeader + "{\"type\":\"summary\",\"pass\":0,\"fail\":0,\"blocked\":3}\n";
    // All counts that matter are zero here, yet the run exits 2, because only the spelling without
    // spaces counts as clean.
    const std::string spaced = kHeader + "{\"type\":\"summary\",\"pass\":1,\"fail\": 0,\"blocked\": 0}\n";
    const std::string noProvenance =
        "{\"type\":\"header\"}\n{\"type\":\"summary\",\"fail\":0,\"blocked\":0}\n";
    // A log that is not clean is still echoed in full and only the exit code tells the difference.
    // An invalid log is refused before anything is echoed.
    expectFileTool({
        {replay, clean, 0, clean, ""},
        {replay, blocked, 2, blocked, ""},
        {replay, spaced, 2, spaced, ""},
        {replay, noProvenance, 1, "", "invalid validation replay log"},
        {replay, "", 1, "", kGuard},
        {replay, "0x" + noProvenance, 1, "", kGuard},  // the guard comes first
    });
}

TEST(SystemEntry, BenchmarkWritesMetadataThenEveryCheckLineAsItWas) {
    const std::string metadata =
        "{\"type\":\"benchmark-metadata\",\"warmup\":0,\"repetitions\":1,\"method\":\"isolated-contract-"
        "process\"}\n";
    const std::string summary = "{\"type\":\"summary\",\"fail\":0,\"blocked\":0}";
    const std::string benchmark = "quelna_system_benchmark";
    // The first case pins the line handling: header and summary are dropped, a "\r" stays, a last
    // line without an end gets "\n", and a check line with a stray "x" behind its brace is passed
    // on unchanged. A log without checks gives the metadata alone, and one without a header is
    // refused.
    expectFileTool({
        {benchmark, kHeader + kCheck + "\r\n" + summary + "\r\n" + kCheck + "x", 0,
         metadata + kCheck + "\r\n" + kCheck + "x\n", ""},
        {benchmark, kHeader + summary, 0, metadata, ""},
        {benchmark, kCheck + "\n" + summary, 1, "", "invalid validation replay log"},
        {benchmark, "", 1, "", kGuard},
    });
}

TEST(SystemEntry, BareRunToolRunsTheSuiteInItsOwnDirectory) {
    const ProgramRun run = runTool("quelna_system_run");
    // Blocked checks are a result and not an error: they show in the exit code and the evidence,
    // while standard error stays empty.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> evidence = lines(run.out);
    // One header, 50 checks and one summary. The assertion also protects the front() and back()
    // calls below from an empty list.
    ASSERT_EQ(evidence.size(), 52u);
    // The header names the resolved directory, so the expected path is made canonical too;
    // otherwise a symbolic link in the build path would fail the comparison.
    const std::string provenance =
        "\"provenance\":\"canonical:A-M;binary-dir=" + std::filesystem::canonical(kBinaryDirectory).string() +
        "\"}";
    EXPECT_NE(evidence.front().find(provenance), std::string::npos) << evidence.front();
    EXPECT_EQ(evidence.back(), R"({"type":"summary","pass":0,"fail":0,"blocked":50,"exit_code":2})");
}

TEST(SystemEntry, SuiteEvidenceFeedsReplayAndBenchmark) {
    const ScratchDirectory scratch;
    // Every executable named in the contract table becomes a link to one and the same program, so
    // each check finds something to run. Rows may share an executable, and create_symlink throws
    // if the link is already there, hence the test for existence.
    for (const ContractCheck& row : buildContractTable()) {
        const std::filesystem::path link = scratch / "bin" / row.executable;
        std::filesystem::create_directories(link.parent_path());
        if (!std::filesystem::exists(link)) {
            std::filesystem::create_symlink(QUELNA_CONTRACT_STANDIN, link);
        }
    }

    const ProgramRun passed = runTool("quelna_system_run", {(scratch / "bin").string()});
    EXPECT_EQ(passed.exitCode, 0) << passed.err;
    // The directory "empty" is never created, so no check finds its executable and the suite
    // reports them as blocked.
    const ProgramRun blocked = runTool("quelna_system_run", {(scratch / "empty").string()});
    EXPECT_EQ(blocked.exitCode, 2) << blocked.err;

    // The output of the real runs is saved as it came, so replay and benchmark read what the suite
    // writes and not a log made up for the test.
    const std::filesystem::path passedLog = scratch.write("passed.jsonl", passed.out);
    const std::filesystem::path blockedLog = scratch.write("blocked.jsonl", blocked.out);

    const ProgramRun replayPassed = runTool("quelna_system_replay", {passedLog.string()});
    EXPECT_EQ(replayPassed.exitCode, 0);
    EXPECT_EQ(replayPassed.out, passed.out);
    const ProgramRun replayBlocked = runTool("quelna_system_replay", {blockedLog.string()});
    // Replay repeats the suite's verdict: a log from a run that exited 2 exits 2 again, with the
    // same bytes on standard output.
    EXPECT_EQ(replayBlocked.exitCode, 2);
    EXPECT_EQ(replayBlocked.out, blocked.out);

    const ProgramRun benchmark = runTool("quelna_system_benchmark", {passedLog.string()});
    EXPECT_EQ(benchmark.exitCode, 0);
    // The expected output is the suite's own, with the first and last line removed and the
    // metadata line put in front, so each check line must come through unchanged and in order.
    std::vector<std::string> expected = lines(passed.out);
    expected.erase(expected.begin());  // header
    expected.pop_back();               // summary
    expected.insert(expected.begin(),
                    "{\"type\":\"benchmark-metadata\",\"warmup\":0,\"repetitions\":1,\"method\":\"isolated-"
                    "contract-process\"}");
    EXPECT_EQ(lines(benchmark.out), expected);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
