// A jorv engine in a user system, run through the real binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/system_parser.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv_system.hpp"
#include "app/program_run.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";
const fs::path kExample = QUELNA_SOURCE_DIR "/examples/jorv-readout";

// Writes a complete system into the scratch directory and runs the program from there, which is
// why the paths passed are relative. Repeated calls on one scratch directory rewrite the inputs
// and differ only in the output directory and what the caller varies. The exit code is left to the
// caller, since several tests expect a failure.
Core::Testing::ProgramRun runSystem(const ScratchDirectory& scratch, const json& configuration,
                                    const std::string& output = "out",
                                    const std::string& declaration = Testing::jorvDeclaration()) {
    scratch.write("system.quelna", Testing::jorvSystemText());
    // The manifest and the component files go below "artifacts", where the --artifact-manifest
    // argument looks for them.
    Testing::writeArtifactFiles(scratch, Quelna::parseSystemText(Testing::jorvSystemText(), "system.quelna"),
                                Testing::jorvSystemComponents(configuration, declaration), "artifacts");
    scratch.write("input.jsonl", Testing::jorvSystemInput());
    return Core::Testing::runProgram(kProgram,
                                     {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest",
                                      "artifacts/manifest.json", "--input-stream", "input.jsonl", "--until",
                                      std::to_string(Testing::kJorvUntilNs), "--output-dir", output},
                                     scratch.path());
}

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    // A final newline adds no extra line. A blank or malformed line makes json::parse throw, which
    // fails the test.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The bytes of every trace record, one after another.
std::string traceBytes(const std::string& trace) {
    std::string bytes;
    for (const json& event : jsonLines(trace)) {
        const std::string hex = event.at("record").get<std::string>();
        // Two hex digits make one byte: "636f" becomes 0x63 and 0x6f, the text "co". The bound at
        // + 1 keeps substr on whole pairs.
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        }
    }
    return bytes;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

TEST(JorvRun, AnInputStreamDrivesTheCortexWhoseReadoutsReachBothSinksDeterministically) {
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun first = runSystem(scratch, Testing::jorvEngineConfiguration(), "first");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Core::Testing::ProgramRun second = runSystem(scratch, Testing::jorvEngineConfiguration(), "second");
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The output directories differ between the runs while the files must not, runtime.json
    // included.
    for (const std::string file : {"trace.jsonl", "output.jsonl", "runtime.json"}) {
        EXPECT_EQ(scratch.read("first/" + file), scratch.read("second/" + file)) << file;
    }

    std::vector<std::vector<float>> membranes;
    std::vector<std::vector<float>> counts;
    for (const json& record : jsonLines(scratch.read("first/output.jsonl"))) {
        const std::int64_t time = record.at("time");
        // A reference to one of the two series, chosen by the sink that received the record;
        // whatever is not from membrane_sink goes to the counts.
        auto& series = record.at("engine") == "membrane_sink" ? membranes : counts;
        // The size before the push is the index within the series, so the first record of each
        // sink is due at 2 steps and the fifth at 4 + 2 = 6 steps.
        EXPECT_EQ(time, static_cast<std::int64_t>(series.size() + 2) * Testing::kJorvStepNs) << record.dump();
        series.push_back(record.at("values").get<std::vector<float>>());
    }
    // Asserted because front() and back() below need filled series.
    ASSERT_EQ(membranes.size(), 5U);
    ASSERT_EQ(counts.size(), 5U);
    // The first readout precedes any input the cortex has run; the sensors fire first, the motor
    // neurons a synapse delay later, and counts never fall.
    EXPECT_EQ(membranes.front(), std::vector<float>(5, 0.0F));
    EXPECT_EQ(counts.front(), std::vector<float>(5, 0.0F));
    // Counts are small whole numbers, which float holds exactly, so plain equality is enough.
    EXPECT_EQ(counts.back(), (std::vector<float>{2, 2, 1, 1, 1}));
    for (std::size_t k = 1; k < counts.size(); ++k) {
        for (std::size_t neuron = 0; neuron < 5; ++neuron) {
            EXPECT_LE(counts[k - 1][neuron], counts[k][neuron]) << "readout " << k << ", neuron " << neuron;
        }
    }
    // Fewer than five all-zero readouts means that at least one membrane value moved; without
    // this, a cortex that ignores its input could pass the membrane checks.
    EXPECT_NE(std::count(membranes.begin(), membranes.end(), std::vector<float>(5, 0.0F)), 5);

    // Every transition of the cortex is traced under the run's identity (only those reach the trace):
    // each of its five executions published both readouts, and each publication carries the cortex's
    // configuration identity.
    const json runtime = json::parse(first.out);
    EXPECT_EQ(runtime.at("trace_events"), 20);  // five inputs, their five messages, ten readouts
    EXPECT_EQ(runtime.at("engines").at(1).at("id"), "cortex");
    EXPECT_EQ(runtime.at("engines").at(1).at("executions"), 5);
    EXPECT_EQ(runtime.at("engines").at(1).at("outputs"), 10);
    // Five executions times two readouts give ten. The records are hex text, so the identity can
    // be found only after traceBytes has decoded them.
    EXPECT_EQ(occurrences(traceBytes(scratch.read("first/trace.jsonl")), "cortex-v1"), 10U);
}

TEST(JorvRun, ACudaRequestWithoutDeviceOrFallbackFailsAtEngineStart) {
    // With a device present the request could be met, and the expected failure would not occur.
    if (Jorv::hasCudaDevice()) {
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun run =
        runSystem(scratch, Testing::jorvEngineConfiguration({{"backend", "cuda"}, {"cpu_fallback", false}}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "quelna_system_run: JORV artifact requested CUDA, but no CUDA device is available and "
              "cpu_fallback is "
              "false\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "runtime.json"));
}

TEST(JorvRun, AConfigurationFaultFailsThePrepare) {
    const ScratchDirectory scratch;
    json configuration = Testing::jorvEngineConfiguration();
    // The system still connects the output "spikes", but the configuration no longer says which
    // population feeds it.
    configuration["outputs"].erase("spikes");
    const Core::Testing::ProgramRun run = runSystem(scratch, configuration);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "quelna_system_run: connected JORV output lacks a population binding: spikes\n");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Replaces the first occurrence only. If `from` is missing, find returns npos and replace
    // throws out_of_range, so a changed generator text fails the test instead of running the plain
    // declaration unnoticed.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// An unknown pattern runs as "full" (the builder's finding) and a stimulus no experiment uses changes
// nothing (the analyzer's): the same files as the plain declaration, plus one warning line per
// finding, each naming the engine.
TEST(JorvRun, DeclarationWarningsReachStandardErrorAndChangeNoFile) {
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun plain = runSystem(scratch, Testing::jorvEngineConfiguration(), "plain");
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    struct Case {
        std::string from, to, warning;
    };
    // The second case puts a stimulus in front of the network and repeats "network net", so the
    // rest of the declaration stays intact.
    for (const Case& c : {Case{"pattern: full", "pattern: bogus", "neznamy pattern 'bogus' -> full"},
                          Case{"network net", "stimulus s { run from 0 ms to 10 ms; }\nnetwork net",
                               "stimulus 's' nepouziva zadny experiment"}}) {
        SCOPED_TRACE(c.to);
        const std::string declaration = replaced(Testing::jorvDeclaration(), c.from, c.to);
        const Core::Testing::ProgramRun warned =
            runSystem(scratch, Testing::jorvEngineConfiguration(), "warned", declaration);
        ASSERT_EQ(warned.exitCode, 0) << warned.err;
        // The whole of standard error is compared, so a second warning or a repeated one would
        // fail as well.
        EXPECT_EQ(warned.err, "quelna_system_run: warning: cortex: " + c.warning + "\n");
        for (const std::string file : {"trace.jsonl", "output.jsonl"}) {
            EXPECT_EQ(scratch.read("warned/" + file), scratch.read("plain/" + file)) << file;
        }
    }
}

// A gain finite as a double drives the membrane beyond float32; the run fails instead of publishing it.
TEST(JorvRun, AMembraneBeyondFloat32FailsTheRunNamingEnginePortAndTime) {
    const ScratchDirectory scratch;
    // An earlier result, in the directory the run writes to by default, shows afterwards whether
    // the failed run replaced anything.
    scratch.write("out/runtime.json", "older run\n");
    // The largest float32 is about 3.4e38, so a magnitude of 1e39 fits a double but not a float32.
    const Core::Testing::ProgramRun run = runSystem(
        scratch, Testing::jorvEngineConfiguration({{"inputs", {{"drive", {{"population", "pop.sensor"}, {"gain", -1e39}}}}}}));
    EXPECT_EQ(run.exitCode, 1);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // model time after it open.
    EXPECT_EQ(run.err.rfind("quelna_system_run: JORV engine 'cortex' output 'membrane' is not finite at model time ", 0),
              0u)
        << run.err;
    EXPECT_EQ(scratch.read("out/runtime.json"), "older run\n");
}

TEST(JorvExample, ShipsTheGeneratedFilesAndRunsThroughTheProgram) {
    // The shipped files are compared byte for byte with what the generator gives now, so a change
    // to the generator alone fails here until the files are written anew.
    EXPECT_EQ(ScratchDirectory::readFile(kExample / "system.quelna"), Testing::jorvSystemText());
    EXPECT_EQ(ScratchDirectory::readFile(kExample / "input.jsonl"), Testing::jorvSystemInput());
    for (const auto& [engine, components] : Testing::jorvSystemComponents()) {
        for (const Testing::ComponentFile& component : components) {
            EXPECT_EQ(ScratchDirectory::readFile(kExample / component.file), component.bytes)
                << component.file;
        }
    }
    // Compared as parsed JSON, so the manifest's indentation and key order do not matter, unlike
    // the files above.
    EXPECT_EQ(json::parse(ScratchDirectory::readFile(kExample / "manifest.json")),
              Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"),
                                        Testing::jorvSystemComponents()));

    const ScratchDirectory scratch;
    // Reads its inputs in the example directory but writes to the scratch directory, which keeps
    // the source tree unchanged.
    const Core::Testing::ProgramRun run = Core::Testing::runProgram(
        kProgram,
        {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest", "manifest.json",
         "--input-stream", "input.jsonl", "--until", std::to_string(Testing::kJorvUntilNs), "--output-dir",
         (scratch / "out").string()},
        kExample);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["status"], "scheduler-run-complete");
    // Five readouts for each of the two sinks.
    EXPECT_EQ(jsonLines(scratch.read("out/output.jsonl")).size(), 10U);
}

// Writes the example's files; run with --gtest_also_run_disabled_tests after changing the generator.
TEST(JorvExample, DISABLED_WriteTheExampleFiles) {
    fs::create_directories(kExample);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before anything below reads it. Binary mode keeps line ends as generated, which the byte
    // comparison in the test above relies on.
    std::ofstream(kExample / "system.quelna", std::ios::binary) << Testing::jorvSystemText();
    for (const auto& [engine, components] : Testing::jorvSystemComponents()) {
        for (const Testing::ComponentFile& component : components) {
            std::ofstream(kExample / component.file, std::ios::binary) << component.bytes;
        }
    }
    // Parses system.quelna back from disk, so that file has to be written first; otherwise the
    // manifest would describe the previous system.
    std::ofstream(kExample / "manifest.json", std::ios::binary)
        << Testing::artifactManifest(Quelna::parseSystemFile(kExample / "system.quelna"),
                                     Testing::jorvSystemComponents())
               .dump(2)
        << "\n";
    std::ofstream(kExample / "input.jsonl", std::ios::binary) << Testing::jorvSystemInput();
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
