/*
 * Builds test runtimes in two steps: the full* helpers each return one option record, everyFeature
 * joins them into a RuntimeOptions, and makeRuntime moves that and a graph into a JorvRuntime. A
 * test leaves an optional empty to keep its feature off, or changes the joined record before
 * building. The backend is passed by reference, so a test declares it before the runtime that uses
 * it.
 */
#pragma once
// A small network for runtime tests and the option records that switch every runtime feature on:
// deterministic neurons 0 -> 1 -> 2 -> 3 that fire when an input or delivery lifts them over 0.5,
// a sensory channel "eye" on neuron 0, one oscillator bound to every neuron, pair plasticity with
// outcome credit on neuron 2, a recorder with return traces, and one prediction channel on neuron 3.

#include <memory>
#include <optional>
#include <vector>

#include "jorv/engine/window_engine_fixture.hpp"
#include "jorv/runtime/jorv_runtime.hpp"

namespace Trelvik::Core::Jorv::Testing {

// Sizes the neuron, firing and phase binding lists alike. Valid ids are 0 to 3, so tests use 4 as
// the first id outside the graph.
inline constexpr std::uint64_t kChainNeurons = 4;

inline Kernel::Firing thresholdFiring() {
    Kernel::Firing firing;
    firing.deterministic = 1;
    firing.threshold = 0.5;
    return firing;
}

inline SynapseGraph chainGraph(float weight = 1.0f) {
    std::vector<Synapse> synapses;
    // Four neurons give three synapses, and the group below lists the ids 0, 1 and 2 by hand, so
    // it must change along with the neuron count.
    for (NodeId i = 0; i + 1 < kChainNeurons; ++i) {
        Synapse s;
        s.source = i;
        s.target = i + 1;
        s.weight = weight;
        s.delay = kMs;
        synapses.push_back(s);
    }
    SynapseGraph graph(kChainNeurons, std::move(synapses), kMs);
    graph.addEdgeGroup("chain", {0, 1, 2});
    return graph;
}

// everyFeature fills these fields by position, so their order matters; horizon comes last and
// keeps its default there.
struct RuntimeOptions {
    std::optional<RuntimePlasticity> plasticity;
    std::optional<RuntimeOscillation> oscillation;
    std::optional<RecordSpec> record;
    std::vector<InputChannel> channels;
    std::optional<RuntimePrediction> prediction;
    ModelTime horizon = 100 * kMs;
};

inline RuntimePlasticity fullPlasticity() {
    RuntimePlasticity p;
    p.excitatory.kind = PlasticityRuleKind::pair;
    p.homeostasis = {true, 5.0};
    p.chemicalSensitivity = 0.5;
    p.chemicalMaximumGain = 2.0;
    p.outcomeEligibility = 1;
    p.outcomeTau = 40 * kMs;
    p.outcomeHorizon = 120 * kMs;
    p.outcomeNeurons = {2};
    return p;
}

inline RuntimeOscillation fullOscillation() {
    RuntimeOscillation o;
    o.oscillators = {{0, 10.0, 0.25, 1.0}};
    PhaseBinding binding;
    binding.oscillator = 0;
    binding.amplitude = 0.05;
    // One binding list per neuron: the runtime refuses a list count that differs from the neuron
    // count.
    o.bindings.assign(kChainNeurons, {binding});
    return o;
}

inline RecordSpec fullRecord(bool spikeBins = true) {
    RecordSpec r;
    r.sampleEvery = 5 * kMs;
    r.features = {0, 1, 2, 3, 4, 5, 7, 8, 9};
    if (spikeBins) {
        r.features.push_back(RecordFeature::kSpikeBin);
    }
    r.returnTraceTimeConstants = {10 * kMs, 30 * kMs};
    return r;
}

inline InputChannel eyeChannel() {
    InputChannel c;
    c.name = "eye";
    c.targets = {0};
    return c;
}

inline RuntimePrediction fullPrediction() {
    RuntimePrediction p;
    PredictionChannel c;
    c.name = "surprise";
    c.targets = {3};
    p.channels = {c};
    p.plasticitySensitivity = 0.3;
    return p;
}

inline RuntimeOptions everyFeature(bool spikeBins = true) {
    return {fullPlasticity(), fullOscillation(), fullRecord(spikeBins), {eyeChannel()}, fullPrediction()};
}

inline std::unique_ptr<JorvRuntime> makeRuntime(IWindowBackend& backend, RuntimeOptions options = {},
                                                SynapseGraph graph = chainGraph()) {
    // The options arrive by value, so these moves empty only the local copy and a caller can build
    // again from the same record.
    return std::make_unique<JorvRuntime>(
        std::move(graph), std::vector<Kernel::Neuron>(kChainNeurons),
        std::vector<Kernel::Firing>(kChainNeurons, thresholdFiring()), 11, options.horizon, backend, nullptr,
        std::move(options.plasticity), std::move(options.oscillation), std::move(options.record),
        std::move(options.channels), std::move(options.prediction), 0xD1F, "runtime-v2");
}

}  // namespace Trelvik::Core::Jorv::Testing
