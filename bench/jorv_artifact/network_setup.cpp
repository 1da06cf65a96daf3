// The set-up of a JORV engine from its declaration, stage by stage, on a recurrent network of N cells
// in five groups of N / 5, each group joined to the next by a random connection (a tenth of the pairs
// kept, so each cell reaches N / 50 others: out-degree 80 and 320,000 synapses at N = 4000) with drawn
// weights and a declared synapse type. BM_SetupParse lexes and parses the declaration, BM_SetupAnalyze
// checks the program, BM_SetupTopology builds the network's topology, BM_SetupFingerprint hashes its
// canonical definition text, BM_SetupLowering lowers the topology into a JORV runtime (the fingerprint
// included), BM_SetupFirstSnapshot writes the substrate snapshot that the engine's first work item takes
// as its transaction base (without the synapse graph's blob, which the live graph lends while nothing
// can change it, as here), and BM_SetupWhole runs all of it from the text, as an engine does before its
// first window. A stage run alone reuses the pages its previous iteration freed; the whole set-up holds
// more at once, hands it back to the system between iterations and faults each page in again, as a
// fresh process does, so it takes longer than the stages' sum.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "declaration/lexer.hpp"
#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/definition_fingerprint.hpp"
#include "jorv_artifact/substrate_snapshot.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"
#include "language/topology_builder.hpp"
#include "runtime/runtime_kind.hpp"

namespace {

using namespace Trelvik::Core;

constexpr std::int64_t kHorizonNs = 1'000'000'000;

std::string ringSource(std::int64_t cells) {
    const std::string group = std::to_string(cells / 5);
    std::string source =
        "quelna \"2.0\";\nneuron lif { tau_m = 20 ms; refractory = 2 ms; threshold = 1.0; stochastic_scale = 0.5; hazard = "
        "0.005; }\nsynapse exc { delay = 1 ms; }\nsynapse inh { delay = 1 ms; polarity = inhibitory; }\n"
        "population cortex {\n  neurons { e0: lif[" +
        group + "]; e1: lif[" + group + "]; e2: lif[" + group + "]; e3: lif[" + group + "]; i: lif[" + group +
        "]; }\n";
    const char* const links[][2] = {{"e0", "e1"}, {"e1", "e2"}, {"e2", "e3"}, {"e3", "i"}};
    for (const auto& link : links) {
        source += std::string("  connect ") + link[0] + " -> " + link[1] +
                  " { pattern: random; weight: random(0.05, 0.25); delay: 1000000; synapse: exc; }\n";
    }
    source += "  connect i -> e0 { pattern: random; weight: random(-0.5, -0.1); delay: 1000000; synapse: inh; }\n"
              "}\nnetwork net { use population cortex as pop; }\n";
    return source;
}

Quelna::Program parse(const std::string& source) {
    return Quelna::Parser(Quelna::Lexer(source).tokenize()).parseProgram();
}

Quelna::RuntimeTopology build(const Quelna::Program& program) {
    std::vector<std::string> warnings;
    return Quelna::TopologyBuilder(program, 0, {}).buildNetwork("net", warnings);
}

// The first work item's base of an engine whose graph stays as it is.
std::vector<std::uint8_t> firstBase(Orchestration::JorvArtifactRuntime& artifact) {
    std::vector<std::uint8_t> bytes;
    Jorv::LentGraphBlob lent;
    Orchestration::writeSubstrateSnapshot(artifact, bytes, &lent);
    return bytes;
}

// The steps of compileJorvDeclaration, the substrate runtime's lowering and the first work item's
// snapshot, without the files.
std::unique_ptr<Orchestration::JorvArtifactRuntime> setUp(const std::string& source) {
    const Quelna::Program program = parse(source);
    const Quelna::AnalysisResult analysis =
        Quelna::SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
    benchmark::DoNotOptimize(analysis.errors.size());
    const Quelna::RuntimeTopology topology = build(program);
    std::unique_ptr<Orchestration::JorvArtifactRuntime> artifact =
        Orchestration::buildArtifactRuntime(topology, 7, kHorizonNs, {}, nullptr);
    benchmark::DoNotOptimize(firstBase(*artifact).size());
    return artifact;
}

void countSynapses(benchmark::State& state, std::size_t synapses) {
    state.counters["synapses"] = static_cast<double>(synapses);
}

void BM_SetupParse(benchmark::State& state) {
    const std::string source = ringSource(state.range(0));
    for (auto _ : state) {
        Quelna::Program program = parse(source);
        benchmark::DoNotOptimize(program);
    }
}

void BM_SetupAnalyze(benchmark::State& state) {
    const Quelna::Program program = parse(ringSource(state.range(0)));
    for (auto _ : state) {
        Quelna::AnalysisResult analysis = Quelna::SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        benchmark::DoNotOptimize(analysis);
    }
}

void BM_SetupTopology(benchmark::State& state) {
    const Quelna::Program program = parse(ringSource(state.range(0)));
    std::size_t edges = 0;
    for (auto _ : state) {
        Quelna::RuntimeTopology topology = build(program);
        edges = topology.edges.size();
        benchmark::DoNotOptimize(topology);
    }
    countSynapses(state, edges);
}

void BM_SetupFingerprint(benchmark::State& state) {
    const Quelna::RuntimeTopology topology = build(parse(ringSource(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Orchestration::definitionFingerprint(topology));
    }
    countSynapses(state, topology.edges.size());
}

void BM_SetupLowering(benchmark::State& state) {
    const Quelna::RuntimeTopology topology = build(parse(ringSource(state.range(0))));
    for (auto _ : state) {
        std::unique_ptr<Orchestration::JorvArtifactRuntime> artifact =
            Orchestration::buildArtifactRuntime(topology, 7, kHorizonNs, {}, nullptr);
        benchmark::DoNotOptimize(artifact->runtime.get());
    }
    countSynapses(state, topology.edges.size());
}

void BM_SetupFirstSnapshot(benchmark::State& state) {
    const Quelna::RuntimeTopology topology = build(parse(ringSource(state.range(0))));
    const std::unique_ptr<Orchestration::JorvArtifactRuntime> artifact =
        Orchestration::buildArtifactRuntime(topology, 7, kHorizonNs, {}, nullptr);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = firstBase(*artifact).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

void BM_SetupWhole(benchmark::State& state) {
    const std::string source = ringSource(state.range(0));
    std::size_t synapses = 0;
    for (auto _ : state) {
        std::unique_ptr<Orchestration::JorvArtifactRuntime> artifact = setUp(source);
        synapses = artifact->runtime->engine().graph().synapseCount();
        benchmark::DoNotOptimize(artifact->runtime.get());
    }
    countSynapses(state, synapses);
}

BENCHMARK(BM_SetupParse)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupAnalyze)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupTopology)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupFingerprint)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupLowering)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupFirstSnapshot)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupWhole)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
