// Synapse-graph hot paths. BM_FanOut: synaptic events scheduled per second when spikes of every neuron
// in turn fan out along rows of a given out-degree into a sink that only counts (the goal is at least
// 10^8 per second on one core); BM_FanOutIntoBucketStore: the same into the window engine's event
// store, drained window by window as the engine would. BM_CsrRebuild: rebuilding both CSR indexes of a
// graph of 10^6 synapses after a structural change.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "jorv/events/bucket_event_store.hpp"
#include "jorv/graph/synapse_graph.hpp"

namespace {

using namespace Trelvik::Core::Jorv;

constexpr ModelTime kDMin = 1'000'000;

// `nodes` neurons with `outDegree` synapses each, added source by source as a lowered network adds
// them; random targets, every tenth synapse inhibitory, delays from 1 to 4 d_min, two edge groups.
SynapseGraph randomGraph(std::uint64_t nodes, std::uint64_t outDegree) {
    std::mt19937_64 random(17);
    std::uniform_int_distribution<NodeId> target(0, nodes - 1);
    std::uniform_int_distribution<ModelTime> delay(kDMin, 4 * kDMin);
    std::vector<Synapse> synapses;
    synapses.reserve(nodes * outDegree);
    for (NodeId source = 0; source < nodes; ++source) {
        for (std::uint64_t i = 0; i < outDegree; ++i) {
            Synapse s;
            s.source = source;
            s.target = target(random);
            s.weight = 0.25f;
            s.delay = delay(random);
            s.inhibitory = synapses.size() % 10 == 0;
            synapses.push_back(s);
        }
    }
    SynapseGraph graph(nodes, std::move(synapses), kDMin);
    std::vector<EdgeId> even;
    std::vector<EdgeId> odd;
    for (EdgeId e = 0; e < graph.synapseCount(); ++e) {
        (e % 2 == 0 ? even : odd).push_back(e);
    }
    graph.addEdgeGroup("even", even);
    graph.addEdgeGroup("odd", odd);
    graph.setEdgeGroupGain(0, 0.5);
    return graph;
}

class CountingSink final : public IEventSink {
public:
    std::uint64_t insert(const JorvEvent& event) override {
        sum_ += event.value;
        return next_++;
    }
    double sum() const { return sum_; }

private:
    std::uint64_t next_ = 0;
    double sum_ = 0.0;
};

void BM_FanOut(benchmark::State& state) {
    const auto outDegree = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t nodes = 1'000'000 / outDegree;
    SynapseGraph graph = randomGraph(nodes, outDegree);
    graph.outgoingEdgeIds();
    CountingSink sink;
    NodeId source = 0;
    std::uint64_t events = 0;
    for (auto _ : state) {
        events += graph.fanOut(source, 0, sink, kNoCauseHandle);
        source = source + 1 == nodes ? 0 : source + 1;
    }
    benchmark::DoNotOptimize(sink.sum());
    state.counters["synaptic_events_per_second"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(10)->Arg(100)->Arg(1000);

// Each iteration: one spike of every neuron in one window, then every window up to the last delivery
// drained.
void BM_FanOutIntoBucketStore(benchmark::State& state) {
    const auto outDegree = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t nodes = 100'000 / outDegree;
    SynapseGraph graph = randomGraph(nodes, outDegree);
    graph.outgoingEdgeIds();
    BucketEventStore store(kDMin, kDefaultBucketCount);
    std::vector<JorvEvent> window;
    ModelTime spikeTime = 0;
    std::uint64_t events = 0;
    for (auto _ : state) {
        for (NodeId source = 0; source < nodes; ++source) {
            events += graph.fanOut(source, spikeTime, store, kNoCauseHandle);
        }
        spikeTime += 5 * kDMin;
        ModelTime start = 0;
        ModelTime end = 0;
        while (store.nextWindow(spikeTime, window, start, end)) {
            benchmark::DoNotOptimize(window.data());
        }
    }
    state.counters["synaptic_events_per_second"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutIntoBucketStore)->Arg(10)->Arg(100);

void BM_CsrRebuild(benchmark::State& state) {
    SynapseGraph graph = randomGraph(100'000, 10);
    for (auto _ : state) {
        // An empty addition is still a structural change: it marks both indexes stale.
        graph.addSynapses({});
        benchmark::DoNotOptimize(graph.outgoingOffsets().data());
    }
    state.counters["synapses"] = static_cast<double>(graph.synapseCount());
}
BENCHMARK(BM_CsrRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
