// The shipped source-sink example, run through the real binary the way scripts/demo.sh runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/system_tool_descriptor.hpp"
#include "app/run/user_system.hpp"
#include "cli/cli_parse.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "app/program_run.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;

const fs::path kExample = QUELNA_SOURCE_DIR "/examples/source-sink";
const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";
const std::vector<std::string> kFiles{"trace.jsonl", "output.jsonl", "report.json", "runtime.json"};

// The input names are relative, so the command has to run from kExample. The order matters too:
// the value of --until is element 8, which the failing test below overwrites.
std::vector<std::string> exampleArguments(const fs::path& output) {
    return {"quelna_system_run", "--system",       "system.quelna", "--artifact-manifest",
            "manifest.json",     "--input-stream", "input.jsonl",   "--until",
            "3000000",           "--output-dir",   output.string()};
}

TEST(SourceSinkExample, RunsThroughTheProgramAndMatchesAnInProcessRun) {
    const ScratchDirectory scratch;
    const Testing::ProgramRun run =
        Testing::runProgram(kProgram, exampleArguments(scratch / "program"), kExample);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Standard output repeats runtime.json byte for byte, so the checks below hold for both.
    EXPECT_EQ(run.out, scratch.read("program/runtime.json"));

    const nlohmann::json runtime = nlohmann::json::parse(run.out);
    EXPECT_EQ(runtime["status"], "scheduler-run-complete");
    EXPECT_EQ(runtime["system"], "source_sink");
    // The arguments were relative; the run reports them joined to its working directory.
    EXPECT_EQ(runtime["source"], (kExample / "system.quelna").string());
    EXPECT_EQ(runtime["input"]["path"], (kExample / "input.jsonl").string());
    EXPECT_EQ(runtime["input"]["sha256"], sha256(ScratchDirectory::readFile(kExample / "input.jsonl")));
    EXPECT_EQ(runtime["output"]["records"], 3);
    EXPECT_EQ(runtime["trace_events"], 6);

    const std::string output = scratch.read("program/output.jsonl");
    // The long digits are float32 values widened to double: 3.14159 held as float32 prints as
    // 3.141590118408203. The record's time equals --until, so work at the horizon itself still
    // counts.
    EXPECT_NE(
        output.find(
            R"("provenance":"artifact-input:source:2","run":"public-system","schema":"quelna-output-v1",)"
            R"("time":3000000,"values":[3.141590118408203,2.718280076980591,1.0000000116860974e-07]})"
            "\n"),
        std::string::npos)
        << output;

    // The same command in-process, from the same directory, writes the same bytes.
    const fs::path previous = fs::current_path();
    // The current directory belongs to the whole process. It is put back before the exit code is
    // asserted, so a failed assertion does not leave later tests in the example's directory.
    fs::current_path(kExample);
    // Has to outlive argv, whose pointers refer into these strings.
    const std::vector<std::string> arguments = exampleArguments(scratch / "in-process");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    std::ostringstream out;
    const int code =
        userSystem(Runtime::Cli::parseCommandLine(Runtime::Cli::systemToolDescriptor("quelna_system_run"),
                                                  static_cast<int>(argv.size()), argv.data()),
                   out);
    fs::current_path(previous);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(out.str(), run.out);
    // The two output directories differ in name, so equal bytes also require that no file mentions
    // where it was written.
    for (const std::string& file : kFiles) {
        EXPECT_EQ(scratch.read(fs::path("in-process") / file), scratch.read(fs::path("program") / file))
            << file;
    }
}

TEST(SourceSinkExample, AFailedRunThroughTheProgramExitsWithOneAndKeepsTheOlderFiles) {
    const ScratchDirectory scratch;
    scratch.write("out/runtime.json", "older\n");
    std::vector<std::string> arguments = exampleArguments(scratch / "out");
    // One below the time of the last record that the successful run delivers.
    arguments[8] = "2999999";  // the last message becomes visible after the horizon
    const Testing::ProgramRun run = Testing::runProgram(kProgram, arguments, kExample);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "quelna_system_run: --until ended before all scheduled work and message deliveries completed\n");
    EXPECT_EQ(scratch.read("out/runtime.json"), "older\n");
    // Neither the old file was replaced nor a new one added, so the failure came before any of
    // these was published.
    EXPECT_FALSE(fs::exists(scratch / "out" / "trace.jsonl"));
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
