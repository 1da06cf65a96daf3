// Input records through a source -> jorv -> sink system in a full run, as the program makes it: the
// manifest verified, the declaration compiled and lowered, every record delivered to the cortex's
// sensor population, the cortex advanced and its probe's spike counts published, and the run files
// written. The cortex has 8 sensor neurons fully connected to N - 16 hidden neurons, fully connected
// to 8 probe neurons. Per-record time should not grow with the number of records: compare the
// per-record figures of the two run lengths at one size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run/system_files.hpp"
#include "app/main/system_tool_descriptor.hpp"
#include "app/run/user_system.hpp"
#include "cli/cli_parse.hpp"
#include "declaration/system_parser.hpp"
#include "support/scratch_directory.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;
using nlohmann::json;

// Times complete program runs on a generated three-engine system whose middle engine is a spiking
// network. The text builders produce the system description, the network declaration and the input
// lines; JorvEngineRun writes them to a scratch directory with the matching artifact files and
// parses one command line that points at them. All of this happens before the timed loop, which
// only calls userSystem on the same files again and again. The builders share one step length and
// one port width, so the texts must stay in agreement with both constants.
constexpr std::int64_t kStepNs = 1000000;
constexpr int kSensors = 8;

std::string port(const std::string& direction, const std::string& name, int width) {
    return "    " + direction + " " + name + " schema \"signal/1\" shape [" + std::to_string(width) +
           "] dtype float32 clock jorv;\n";
}

// Both wires delay by 1000000 ns, the value of kStepNs written out as text; a new step length has
// to be entered here too.
std::string systemText() {
    const std::string delay = " delay 1000000 ns queue 4 overflow block;\n";
    return "quelna \"1\";\nsystem jorv_bench {\n"
           "  engine source using sync config \"source-v1\" {\n" +
           port("output", "drive", kSensors) +
           "  }\n"
           "  engine cortex using jorv config \"cortex-v1\" {\n" +
           port("input", "drive", kSensors) + port("output", "probe", kSensors) +
           "  }\n"
           "  engine sink using sync config \"sink-v1\" {\n" +
           port("input", "probe", kSensors) +
           "  }\n"
           "  connect feed source.drive -> cortex.drive" +
           delay + "  connect readout cortex.probe -> sink.probe" + delay + "}\n";
}

// The neuron count must exceed 16, or no hidden neurons remain. With 1000 there are 984 hidden
// ones and 2 * 8 * 984 = 15744 connections, so the network grows linearly with the count.
std::string declaration(std::int64_t neurons) {
    return "neuron lif { }\npopulation cortex {\n  neurons { sensor: lif[" + std::to_string(kSensors) +
           "]; hidden: lif[" + std::to_string(neurons - 2 * kSensors) + "]; probe: lif[" +
           std::to_string(kSensors) +
           "]; }\n"
           "  connect sensor -> hidden { pattern: full; weight: 0.9; delay: 1000000; }\n"
           "  connect hidden -> probe { pattern: full; weight: 0.05; delay: 1000000; }\n"
           "}\nnetwork net { use population cortex as pop; }\n";
}

std::string inputStream(std::int64_t records) {
    std::string text;
    for (std::int64_t i = 0; i < records; ++i) {
        std::vector<float> values(kSensors);
        for (int k = 0; k < kSensors; ++k) {
            // Record 1 gets 1,2,3,0,1,2,3,0. The pattern shifts with every record but its sum
            // stays 12, so the total drive is the same throughout the run.
            values[static_cast<std::size_t>(k)] = static_cast<float>((i + k) % 4);
        }
        // dump() without an indent writes no line breaks, so the added one keeps one record per
        // line.
        text += json{{"schema", "quelna-input-v1"},
                     {"engine", "source"},
                     {"time", i * kStepNs},
                     {"values", values}}
                    .dump() +
                "\n";
    }
    return text;
}

void JorvEngineRun(benchmark::State& state) {
    const std::int64_t neurons = state.range(0);
    const std::int64_t records = state.range(1);
    // One step beyond the last delivery: 250 records end with one sent at 249000000 and delivered
    // at 250000000, and the run stops at 251000000. The same value goes into the configuration and
    // the command line.
    const std::int64_t until = (records + 1) * kStepNs;
    // The names must match the text from declaration(): net is the network, pop its alias for the
    // cortex population, and sensor and probe are neuron groups in it.
    const json configuration = {
        {"schema", "quelna-jorv-engine-v1"},
        {"network", "net"},
        {"horizon_ns", until},
        {"inputs", {{"drive", {{"population", "pop.sensor"}}}}},
        {"outputs", {{"probe", {{"population", "pop.probe"}, {"readout", "spike_count"}}}}}};
    const Trelvik::Core::Testing::ScratchDirectory scratch;
    scratch.write("system.quelna", systemText());
    // Parsed from the same text that was just written to disk, so the artifact files and the
    // system file describe one system.
    Testing::writeArtifactFiles(
        scratch, Trelvik::Core::Quelna::parseSystemText(systemText(), "system.quelna"),
        {{"source", {{"configuration", "source.json", Testing::kSourceConfiguration}}},
         {"cortex",
          {{"declaration", "cortex.quelna", declaration(neurons)},
           {"configuration", "cortex.json", configuration.dump()}}},
         {"sink", {{"configuration", "sink.json", Testing::kSinkConfiguration}}}});
    scratch.write("input.jsonl", inputStream(records));
    const std::string root = scratch.path().string();
    const std::vector<std::string> arguments{"quelna_system_run",
                                             "--system",
                                             root + "/system.quelna",
                                             "--artifact-manifest",
                                             root + "/artifacts/manifest.json",
                                             "--input-stream",
                                             root + "/input.jsonl",
                                             "--until",
                                             std::to_string(until),
                                             "--output-dir",
                                             root + "/out"};
    // Holds pointers into the strings of arguments, which must stay alive and unchanged until the
    // parsing is done.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    const auto parsed = Trelvik::Core::Runtime::Cli::parseCommandLine(
        Trelvik::Core::Runtime::Cli::systemToolDescriptor("quelna_system_run"), static_cast<int>(argv.size()),
        argv.data());
    for (auto _ : state) {
        std::ostringstream out;
        if (userSystem(parsed, out) != 0) {
            state.SkipWithError("run failed");
            break;
        }
        benchmark::DoNotOptimize(out.str().data());
    }
    state.SetItemsProcessed(state.iterations() * records);
    // The rate is millions of records per second, and inverting it gives microseconds per record:
    // 250 records in 0.5 s make 0.0005, inverted 2000.
    state.counters["us_per_record"] =
        benchmark::Counter(static_cast<double>(records) * 1e-6,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The first argument is the neuron count and the second the record count; each size runs at both
// lengths so that their per-record times can be compared.
BENCHMARK(JorvEngineRun)
    ->ArgNames({"neurons", "records"})
    ->Args({1000, 250})
    ->Args({1000, 1000})
    ->Args({10000, 250})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
