#pragma once
// PlasticityTraces: spike-timing dependent plasticity. Every neuron carries a presynaptic, a
// postsynaptic and a slow trace that decay exponentially and are brought up to date only when the
// neuron is touched. The runtime records a window's committed spikes; collectUpdates then turns each
// spike into candidate weight changes on the enabled synapses it shares with traced neurons, and
// applyHomeostasisCap scales down the incoming weights of neurons whose mean exceeds a cap.
//
// The object owns its traces and lists. The modulator it calls and the oscillator bank it reads phases
// from belong to the runtime, which keeps the bank alive while it is set. The graph is passed to each
// call and must have the neuron count the traces were built for.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/learning/plasticity_update.hpp"
#include "jorv/learning/plasticity_update_order.hpp"

namespace Trelvik::Core::Jorv {

class OscillatorBank;

struct PlasticityTraceConstants {
    ModelTime tauPre = 20'000'000;
    ModelTime tauPost = 20'000'000;
    ModelTime slowWindow = 200'000'000;
    // Decayed traces below this magnitude become 0.
    double epsilon = 1e-15;
};

struct PlasticityRuleSet {
    PlasticityRuleKind kind = PlasticityRuleKind::none;
    double aPlus = 0.01;
    double aMinus = 0.012;
    double productAmplitude = 0.01;
    double scale = 1.0;
};

struct HomeostasisCap {
    bool enabled = false;
    double cap = 1.0;
};

struct NeuronTrace {
    double pre = 0.0;
    double post = 0.0;
    double slow = 0.0;
    ModelTime lastUpdate = 0;
    // 0 before the first spike.
    ModelTime lastSpike = 0;

    friend bool operator==(const NeuronTrace&, const NeuronTrace&) = default;
};

struct PendingSpike {
    ModelTime time = 0;
    NodeId neuron = 0;

    friend bool operator==(const PendingSpike&, const PendingSpike&) = default;
};

// Scales a candidate change by its context; called for every candidate of a rule that proposes.
using LearningModulator = std::function<double(const LearningContext&)>;

class PlasticityTraces {
public:
    // Rule set 0 serves excitatory synapses, set 1 inhibitory ones. Throws InvalidPlasticity for a
    // trace window below 1 ns, an epsilon that is not finite and >= 0, and an amplitude or scale of
    // either set that is not finite, then one that is negative.
    PlasticityTraces(std::uint64_t neuronCount, const PlasticityTraceConstants& constants,
                     const PlasticityRuleSet& excitatory, const PlasticityRuleSet& inhibitory);

    void setModulator(LearningModulator modulator) { modulator_ = std::move(modulator); }
    void setOscillatorBank(const OscillatorBank* bank) { bank_ = bank; }

    // Throws std::out_of_range for a neuron at or beyond the neuron count.
    void recordSpike(NodeId neuron, ModelTime time);
    // Processes the pending spikes in (time, neuron) order and hands out their candidate updates in
    // `order`, ties in the order they were proposed, leaving both lists empty. Throws InvalidPlasticity
    // when a spike is earlier than a trace it touches; spikes processed before it keep their effect on
    // the traces.
    std::vector<PlasticityUpdate> collectUpdates(const SynapseGraph& graph,
                                                 UpdateOrder order = UpdateOrder::edgeTimeSide);
    // Phase of the first oscillator the bank lists for the neuron; 0 without a bank or a list.
    double neuronPhase(NodeId neuron, ModelTime time) const;
    // Returns how many neurons had their incoming weights scaled to the cap. Throws InvalidPlasticity
    // for an enabled cap that is not finite and > 0. Keeps each neuron's incoming sum between calls and
    // recomputes only those of neurons the graph reports changed; another graph object, or one that
    // reports every neuron changed (new, loaded or rebuilt), is gathered whole.
    std::uint64_t applyHomeostasisCap(SynapseGraph& graph, const HomeostasisCap& settings);

    const std::vector<NeuronTrace>& traces() const { return traces_; }
    const std::vector<PendingSpike>& pendingSpikes() const { return pending_; }
    const std::vector<PlasticityUpdate>& candidateUpdates() const { return candidates_; }

    Blob saveCheckpoint() const;
    // All or nothing: refuses another neuron count, a cut or overlong blob and a pending spike of a
    // neuron beyond the count. Everything else is taken as stored; constants and rules stay.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    const PlasticityRuleSet& ruleFor(const Synapse& synapse) const;
    void decayTo(NeuronTrace& trace, ModelTime time) const;
    void processSpike(NodeId neuron, ModelTime time, const SynapseGraph& graph);
    void emitUpdate(EdgeId edge, const Synapse& synapse, NodeId pre, NodeId post, ModelTime time,
                    UpdateSide side, double value);

    // A neuron's live incoming weights added in ascending EdgeId order, and how many there are.
    struct IncomingSum {
        double sum = 0.0;
        std::uint64_t count = 0;
    };
    void gatherIncomingSums(const SynapseGraph& graph);
    static IncomingSum incomingSum(const SynapseGraph& graph, NodeId neuron);

    PlasticityTraceConstants constants_;
    std::array<PlasticityRuleSet, 2> rules_;
    bool anyProduct_;
    std::vector<NeuronTrace> traces_;
    std::vector<PendingSpike> pending_;
    std::vector<PlasticityUpdate> candidates_;
    LearningModulator modulator_;
    const OscillatorBank* bank_ = nullptr;
    // The homeostasis cap's sums as of its last call, the graph they were taken from (compared, never
    // read through) and the cap it used.
    std::vector<IncomingSum> incoming_;
    const SynapseGraph* incomingGraph_ = nullptr;
    double lastCap_ = 0.0;
};

}  // namespace Trelvik::Core::Jorv
