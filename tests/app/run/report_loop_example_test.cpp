// The shipped report loop, a real JORV cortex and the tiny narrator, run through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/system_parser.hpp"
#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "app/program_run.hpp"
#include "report_loop_system.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";
const fs::path kExample = QUELNA_SOURCE_DIR "/examples/report-loop";
const std::vector<std::string> kFiles{"trace.jsonl", "output.jsonl", "report.json", "runtime.json"};

std::map<std::string, std::vector<Testing::ComponentFile>> exampleComponents() {
    return Testing::reportLoopComponents(Testing::reportLoopJorvCortex());
}

std::string exampleSystemText() {
    return Testing::reportLoopSystemText(Testing::kReportLoopJorvSteerDelay, Testing::kReportLoopJorvTtl);
}

// Past the last delivery (the second advice, at 3 ms) and its steering delay.
constexpr const char* kUntil = "10000000";

Core::Testing::ProgramRun runExample(const ScratchDirectory& scratch, const std::string& output) {
    return Core::Testing::runProgram(
        kProgram,
        {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest", "manifest.json",
         "--input-stream", "input.jsonl", "--until", kUntil, "--output-dir", (scratch / output).string()},
        kExample);
}

std::string hex(const std::string& text) {
    return toLowerHex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ReportLoopExample, ShipsTheGeneratedFiles) {
    EXPECT_EQ(ScratchDirectory::readFile(kExample / "system.quelna"), exampleSystemText());
    EXPECT_EQ(ScratchDirectory::readFile(kExample / "input.jsonl"), Testing::reportLoopExampleInput());
    for (const auto& [engine, components] : exampleComponents()) {
        for (const Testing::ComponentFile& component : components) {
            EXPECT_EQ(ScratchDirectory::readFile(kExample / component.file), component.bytes)
                << component.file;
        }
    }
    EXPECT_EQ(
        json::parse(ScratchDirectory::readFile(kExample / "manifest.json")),
        Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"), exampleComponents()));
}

TEST(ReportLoopExample, TheAdviceMakesTheCortexFireAndTheChangedStateEndsTheLoop) {
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun run = runExample(scratch, "first");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // The cortex reads its state out before it runs the step's input, so the first advice shows a step
    // later: the two still states before it each give a delivered, fully stable report, and the state
    // the advice changed gives an uncertain one, which delivers nothing.
    const std::string reportText = scratch.read("first/report.json");
    const json reports = json::parse(reportText);
    ASSERT_EQ(reports.size(), 3U) << reportText;
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(reports[k]["contract"], "summary");
        EXPECT_EQ(reports[k]["state"], 1);
        EXPECT_EQ(reports[k]["label"], "calm");
        EXPECT_EQ(reports[k]["stability"], 1.0);
        EXPECT_EQ(reports[k]["source_state_time"],
                  static_cast<std::int64_t>(k + 1) * Testing::kReportLoopJorvStepNs);
    }
    EXPECT_EQ(reports[2]["state"], 0);
    EXPECT_EQ(reports[2]["label"], "unsure");
    EXPECT_EQ(reports[2]["stability"], 0.0);
    EXPECT_EQ(reports[2]["source_state_time"], 3 * Testing::kReportLoopJorvStepNs);

    const json runtime = json::parse(run.out);
    EXPECT_EQ(runtime["status"], "scheduler-run-complete");
    EXPECT_EQ(runtime["reports"]["records"], 3);
    EXPECT_EQ(runtime["reports"]["sha256"], sha256(reportText));
    EXPECT_EQ(runtime["engines"][1]["id"], "cortex");
    EXPECT_EQ(runtime["engines"][1]["executions"], 4);  // two stimuli and two advices

    // The run checked its trace's causality before publishing it; it holds the delivery, the advice
    // message it sent and the cortex's work on that advice, in that order.
    const std::string trace = scratch.read("first/trace.jsonl");
    const std::size_t delivery = trace.find(hex("public-report:summary-"));
    ASSERT_NE(delivery, std::string::npos);
    const std::size_t advice = trace.find(hex("advice/1"), delivery);
    ASSERT_NE(advice, std::string::npos);
    EXPECT_NE(trace.find(hex("cortex-v1"), advice), std::string::npos);

    ASSERT_EQ(runExample(scratch, "second").exitCode, 0);
    for (const std::string& file : kFiles) {
        EXPECT_EQ(scratch.read("second/" + file), scratch.read("first/" + file)) << file;
    }
}

// Writes the example's files; run with --gtest_also_run_disabled_tests after changing the generator.
TEST(ReportLoopExample, DISABLED_WriteTheExampleFiles) {
    fs::create_directories(kExample);
    std::ofstream(kExample / "system.quelna", std::ios::binary) << exampleSystemText();
    for (const auto& [engine, components] : exampleComponents()) {
        for (const Testing::ComponentFile& component : components) {
            std::ofstream(kExample / component.file, std::ios::binary) << component.bytes;
        }
    }
    std::ofstream(kExample / "manifest.json", std::ios::binary)
        << Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"), exampleComponents())
               .dump(2)
        << "\n";
    std::ofstream(kExample / "input.jsonl", std::ios::binary) << Testing::reportLoopExampleInput();
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
