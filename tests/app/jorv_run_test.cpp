// A jorv engine in a user system, run through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/system_parser.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv_system.hpp"
#include "program_run.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";

// dump() without an indent puts the whole object on one line, so the added line feed makes each
// record exactly one line of the input stream.
std::string inputRecord(std::int64_t time, const std::vector<float>& values) {
    return json{{"schema", "quelna-input-v1"}, {"engine", "source"}, {"time", time}, {"values", values}}.dump() + "\n";
}

// Five inputs, 1 ms apart, reach the cortex 1 ms later; its readouts reach the sinks 1 ms after that,
// so the last one arrives at 6 ms.
Core::Testing::ProgramRun runSystem(const ScratchDirectory& scratch, const json& configuration,
                                    const std::string& output = "out") {
    scratch.write("system.quelna", Testing::jorvSystemText());
    // The artifacts are built from a parse of the same text that was just written to
    // system.quelna, so the manifest and the system file cannot drift apart.
    Testing::writeArtifactFiles(scratch, Quelna::parseSystemText(Testing::jorvSystemText(), "system.quelna"),
                                Testing::jorvSystemComponents(configuration), "artifacts");
    std::string input;
    // Steps 0 to 4 give the five input times. Adding a step here also moves the last arrival, so
    // the --until value below has to grow with it.
    for (std::int64_t step = 0; step < 5; ++step) {
        input += inputRecord(step * Testing::kJorvStepNs, {3.0F, 1.5F});
    }
    scratch.write("input.jsonl", input);
    return Core::Testing::runProgram(kProgram,
                                     {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest",
                                      "artifacts/manifest.json", "--input-stream", "input.jsonl", "--until",
                                      std::to_string(6 * Testing::kJorvStepNs), "--output-dir", output},
                                     scratch.path());
}

// getline drops the line feed and yields no extra line after the last one, so empty text gives an
// empty vector. A blank line in between would make json::parse throw and fail the test.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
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
        // Two hex digits make one byte: "636f" becomes 0x63 and 0x6f, the text "co". Writing the
        // bound as at + 1 < size keeps an empty string from wrapping around below zero.
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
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
    // Both runs share one scratch directory and get identical inputs; only the output directory
    // differs. These files must therefore match byte for byte, which also means none of them may
    // contain the output directory's name.
    for (const std::string file : {"trace.jsonl", "output.jsonl", "runtime.json"}) {
        EXPECT_EQ(scratch.read("first/" + file), scratch.read("second/" + file)) << file;
    }

    std::vector<std::vector<float>> membranes;
    std::vector<std::vector<float>> counts;
    for (const json& record : jsonLines(scratch.read("first/output.jsonl"))) {
        const std::int64_t time = record.at("time");
        // Records from the two sinks may interleave in the file, so they are split by engine;
        // whatever is not membrane_sink lands in counts.
        auto& series = record.at("engine") == "membrane_sink" ? membranes : counts;
        // The size before the push is the index of this readout within its own series: the first
        // is due at step 2, the fifth at step 4 + 2 = 6. Pushing before this check would shift
        // every expected time by one step.
        EXPECT_EQ(time, static_cast<std::int64_t>(series.size() + 2) * Testing::kJorvStepNs) << record.dump();
        series.push_back(record.at("values").get<std::vector<float>>());
    }
    // Both sizes are fatal checks because front(), back() and the indexing below need filled
    // series.
    ASSERT_EQ(membranes.size(), 5U);
    ASSERT_EQ(counts.size(), 5U);
    // The first readout precedes any input the cortex has run; the sensors fire first, the motor
    // neurons a synapse delay later, and counts never fall.
    EXPECT_EQ(membranes.front(), std::vector<float>(5, 0.0F));
    EXPECT_EQ(counts.front(), std::vector<float>(5, 0.0F));
    EXPECT_EQ(counts.back(), (std::vector<float>{2, 2, 1, 1, 1}));
    for (std::size_t k = 1; k < counts.size(); ++k) {
        for (std::size_t neuron = 0; neuron < 5; ++neuron) {
            EXPECT_LE(counts[k - 1][neuron], counts[k][neuron]) << "readout " << k << ", neuron " << neuron;
        }
    }
    // At least one membrane readout must differ from all zeros; otherwise a cortex that never
    // reports its potentials would still match the zero first readout.
    EXPECT_NE(std::count(membranes.begin(), membranes.end(), std::vector<float>(5, 0.0F)), 5);

    // Every transition of the cortex is traced under the run's identity (only those reach the trace):
    // each of its five executions published both readouts, and each publication carries the cortex's
    // configuration identity.
    const json runtime = json::parse(first.out);
    EXPECT_EQ(runtime.at("trace_events"), 20);  // five inputs, their five messages, ten readouts
    // Index 1 relies on the order of the system text, where cortex is declared second, after
    // source. Checking the id first shows that the two counts below belong to it.
    EXPECT_EQ(runtime.at("engines").at(1).at("id"), "cortex");
    EXPECT_EQ(runtime.at("engines").at(1).at("executions"), 5);
    EXPECT_EQ(runtime.at("engines").at(1).at("outputs"), 10);
    // The trace stores its records as hex, so the identity can only be found in the decoded bytes,
    // not by searching the file's own text.
    EXPECT_EQ(occurrences(traceBytes(scratch.read("first/trace.jsonl")), "cortex-v1"), 10U);
}

TEST(JorvRun, ACudaRequestWithoutDeviceOrFallbackFailsAtEngineStart) {
    // With a device present the CUDA request could be met, and the expected failure would not
    // occur.
    if (Jorv::hasCudaDevice()) {
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun run =
        runSystem(scratch, Testing::jorvEngineConfiguration({{"backend", "cuda"}, {"cpu_fallback", false}}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "quelna_system_run: JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is "
              "false\n");
    // runSystem was called without an output name, so its default "out" is the directory to look
    // in.
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "runtime.json"));
}

TEST(JorvRun, AConfigurationFaultFailsThePrepare) {
    const ScratchDirectory scratch;
    json configuration = Testing::jorvEngineConfiguration();
    // Only the configuration loses its spikes binding. The system text still declares that port
    // and connects it to spike_sink, and this disagreement is what the run must report.
    configuration["outputs"].erase("spikes");
    const Core::Testing::ProgramRun run = runSystem(scratch, configuration);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "quelna_system_run: connected JORV output lacks a population binding: spikes\n");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
