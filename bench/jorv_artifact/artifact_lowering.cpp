// Lowering of JORV declarations. BM_LowerTopology: lowering a topology of 10^4 neurons and 10^6 edges,
// half of them of a declared synapse type, into neuron models and a synapse graph with its family group
// (edges lowered per second). BM_LowerWorkspace: lowering a workspace of two large coalitions and a
// broadcast target, whose competition adds all-to-all synapses to the graph (competition synapses
// created per second).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "declaration/lexer.hpp"
#include "jorv_artifact/artifact_runtime.hpp"
#include "language/parser.hpp"
#include "language/topology_builder.hpp"

namespace {

using namespace Trelvik::Core;

// The declarations of `source` (which names no network) with `neurons` neurons named pop.<group>[i].
Quelna::RuntimeTopology declarationsWithNeurons(std::string source,
                                                const std::vector<std::pair<std::string, int>>& groups) {
    const Quelna::Program program =
        Quelna::Parser(Quelna::Lexer(std::move(source)).tokenize()).parseProgram();
    std::vector<std::string> warnings;
    Quelna::RuntimeTopology topology = Quelna::TopologyBuilder(program, 0, {}).buildNetwork("net", warnings);
    for (const auto& [group, count] : groups) {
        for (int i = 0; i < count; ++i) {
            topology.neurons.push_back(
                {.type = "lif", .name = "pop." + group + "[" + std::to_string(i) + "]"});
        }
    }
    return topology;
}

void BM_LowerTopology(benchmark::State& state) {
    constexpr int kNeurons = 10'000;
    constexpr std::int64_t kEdges = 1'000'000;
    Quelna::RuntimeTopology topology = declarationsWithNeurons(
        "neuron lif { tau_m = 20 ms; stochastic_scale = 0.5; } synapse fast { delay = 2 ms; min_delay = 1 "
        "ms; }",
        {{"n", kNeurons}});
    topology.edgeTexts.push_back("fast");
    // Edge e takes entry 1 + e % 6: a delay of 1 + e % 3 ms, of the type "fast" when e is even.
    for (std::int32_t k = 0; k < 6; ++k) {
        topology.edgeSettings.push_back({.delay = 1'000'000 + k % 3 * 1'000'000, .synapse = k % 2 == 0 ? 1 : 0});
    }
    std::mt19937 random(5);
    std::uniform_int_distribution<std::int32_t> node(0, kNeurons - 1);
    topology.edges.reserve(kEdges);
    for (std::int64_t e = 0; e < kEdges; ++e) {
        Quelna::TopologyEdge edge;
        edge.source = node(random);
        edge.target = (edge.source + 1 + node(random) % (kNeurons - 1)) % kNeurons;
        edge.weight = e % 5 == 0 ? -0.25 : 0.5;
        edge.settings = 1 + static_cast<std::int32_t>(e % 6);
        topology.edges.push_back(edge);
    }
    for (auto _ : state) {
        Orchestration::LoweredNetwork lowered = Orchestration::lowerDefinition(topology, {});
        benchmark::DoNotOptimize(lowered.graph.synapseCount());
    }
    state.counters["edges_per_second"] =
        benchmark::Counter(static_cast<double>(kEdges), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LowerTopology)->Unit(benchmark::kMillisecond);

void BM_LowerWorkspace(benchmark::State& state) {
    const int coalition = static_cast<int>(state.range(0));
    Quelna::RuntimeTopology topology = declarationsWithNeurons(
        "workspace w { coalition a { population = pop.a; } coalition b { population = pop.b; } "
        "broadcast t { population = pop.t; } }",
        {{"a", coalition}, {"b", coalition}, {"t", coalition / 2}});
    topology.edgeSettings.push_back({.delay = 1'000'000});
    topology.edges.push_back({.source = 0, .target = 1, .weight = 0.5, .settings = 1});
    std::uint64_t created = 0;
    for (auto _ : state) {
        Orchestration::LoweredNetwork lowered = Orchestration::lowerDefinition(topology, {});
        created = lowered.graph.synapseCount() - topology.edges.size();
        benchmark::DoNotOptimize(created);
    }
    state.counters["synapses_per_second"] =
        benchmark::Counter(static_cast<double>(created), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LowerWorkspace)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
