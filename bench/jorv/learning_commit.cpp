// The learning part of a window commit on a network of 10^4 neurons and 10^6 synapses (100 outgoing
// synapses per neuron, random targets, pair rules on both synapse kinds).
//
// BM_LearningCommit/<spikes>: one window's commit: the window's spikes are recorded, their candidate
// updates collected, applied by learning control and followed by the homeostatic cap; the argument is
// the number of spikes per 1 ms window (1 % and 10 % of the neurons). BM_HomeostasisCap: the cap
// alone, the part of every commit that visits all synapses whatever fired. BM_TraceLogGrowth: the
// learning trace log, which keeps one record per weight write for the whole run; it reports the bytes
// the log holds in memory and in a checkpoint per weight write, and per window.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "jorv/graph/synapse_graph.hpp"
#include "jorv/learning/learning_control.hpp"
#include "jorv/learning/plasticity_traces.hpp"

namespace {

using namespace Trelvik::Core::Jorv;

constexpr std::uint64_t kNeurons = 10'000;
constexpr std::uint64_t kOutDegree = 100;
constexpr ModelTime kWindow = 1'000'000;
// Mean incoming weight starts at 0.25; learning pushes some neurons above the cap every window.
constexpr HomeostasisCap kCap{true, 0.26};
// Bounds the benchmark's memory: the log is dropped (untimed) once it holds this many records.
constexpr std::size_t kMaxLoggedRecords = std::size_t{1} << 20;

SynapseGraph network() {
    std::mt19937_64 random(23);
    std::uniform_int_distribution<NodeId> target(0, kNeurons - 1);
    std::vector<Synapse> synapses;
    synapses.reserve(kNeurons * kOutDegree);
    for (NodeId source = 0; source < kNeurons; ++source) {
        for (std::uint64_t i = 0; i < kOutDegree; ++i) {
            Synapse s;
            s.source = source;
            s.target = target(random);
            s.weight = 0.25f;
            s.delay = kWindow;
            s.inhibitory = synapses.size() % 5 == 0;
            synapses.push_back(s);
        }
    }
    SynapseGraph graph(kNeurons, std::move(synapses));
    graph.incomingEdges(0);
    return graph;
}

PlasticityTraces pairTraces() {
    PlasticityRuleSet pair;
    pair.kind = PlasticityRuleKind::pair;
    return PlasticityTraces(kNeurons, {}, pair, pair);
}

// The whole learning state of a run, advanced one window at a time with `spikes` random spikes.
struct LearningRun {
    explicit LearningRun(std::uint64_t spikesPerWindow) : spikes(spikesPerWindow) {}

    void recordWindow() {
        std::uniform_int_distribution<NodeId> neuron(0, kNeurons - 1);
        std::uniform_int_distribution<ModelTime> offset(0, kWindow - 1);
        for (std::uint64_t i = 0; i < spikes; ++i) {
            traces.recordSpike(neuron(random), windowStart + offset(random));
        }
    }

    // What the commit does for learning; returns the number of updates applied.
    std::size_t commitWindow() {
        const std::vector<PlasticityUpdate> updates = traces.collectUpdates(graph);
        control->apply(graph, updates, windowStart + kWindow);
        scaled += traces.applyHomeostasisCap(graph, kCap);
        windowStart += kWindow;
        return updates.size();
    }

    std::uint64_t spikes;
    SynapseGraph graph = network();
    PlasticityTraces traces = pairTraces();
    std::unique_ptr<LearningControl> control =
        std::make_unique<LearningControl>(kNeurons, graph.synapseCount());
    std::mt19937_64 random{5};
    ModelTime windowStart = 0;
    std::uint64_t scaled = 0;
};

void BM_LearningCommit(benchmark::State& state) {
    LearningRun run(static_cast<std::uint64_t>(state.range(0)));
    // Warm the traces so that windows propose their steady-state number of updates.
    for (int i = 0; i < 20; ++i) {
        run.recordWindow();
        run.commitWindow();
    }
    run.scaled = 0;
    std::uint64_t updates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        run.recordWindow();
        if (run.control->traceLog().size() > kMaxLoggedRecords) {
            run.control = std::make_unique<LearningControl>(kNeurons, run.graph.synapseCount());
        }
        state.ResumeTiming();
        updates += run.commitWindow();
    }
    const auto windows = static_cast<double>(state.iterations());
    state.counters["updates_per_window"] = static_cast<double>(updates) / windows;
    state.counters["capped_neurons_per_window"] = static_cast<double>(run.scaled) / windows;
}
BENCHMARK(BM_LearningCommit)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_HomeostasisCap(benchmark::State& state) {
    SynapseGraph graph = network();
    // Fresh traces hold no sums, so every pass gathers them all.
    for (auto _ : state) {
        state.PauseTiming();
        PlasticityTraces traces = pairTraces();
        state.ResumeTiming();
        benchmark::DoNotOptimize(traces.applyHomeostasisCap(graph, kCap));
    }
}
BENCHMARK(BM_HomeostasisCap)->Unit(benchmark::kMillisecond);

void BM_TraceLogGrowth(benchmark::State& state) {
    LearningRun run(100);
    const std::size_t emptyBlob = run.control->saveCheckpoint().size();
    for (auto _ : state) {
        run.recordWindow();
        run.commitWindow();
    }
    const std::span<const LearningTrace> log = run.control->traceLog();
    const auto writes = static_cast<double>(log.size());
    const auto saved = static_cast<double>(run.control->saveCheckpoint().size() - emptyBlob);
    // The entries kept; the log's storage holds up to a quarter of its limit more.
    const auto resident = static_cast<double>(log.size() * sizeof(LearningTrace));
    state.counters["writes_per_window"] = writes / static_cast<double>(state.iterations());
    state.counters["saved_bytes_per_write"] = saved / writes;
    state.counters["resident_bytes_per_write"] = resident / writes;
    state.counters["saved_bytes_per_window"] = saved / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TraceLogGrowth)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
