/*
 * Turns queued spikes into proposed weight changes and, separately, scales down neurons whose mean
 * incoming weight is over a cap. Spikes wait in pending_ until collectUpdates sorts them and runs
 * them through processSpike, which decays the traces involved, reads the partners' traces and lets
 * emitUpdate append to candidates_; the sorted list then leaves by move. Traces outlive a
 * collection, so a later collection must not bring spikes older than the traces they touch. The
 * cap pass uses no traces: it works from incoming sums cached between calls. A checkpoint holds
 * traces, pending spikes and candidates, but not constants, rules or cached sums.
 */
#include "jorv/learning/plasticity_traces.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/base/padded_record.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/learning/learning_context_record.hpp"
#include "jorv/learning/plasticity_traces_format.hpp"
#include "jorv/learning/plasticity_update_order.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// The test is a parameter so that the constructor can run the same four values through two tests,
// each with its own message.
void checkRuleSet(const PlasticityRuleSet& rule, bool (*accept)(double), const char* message) {
    if (!accept(rule.aPlus) || !accept(rule.aMinus) || !accept(rule.productAmplitude) ||
        !accept(rule.scale)) {
        throw InvalidPlasticity(message);
    }
}

bool isFinite(double value) {
    return std::isfinite(value);
}

// NaN fails this comparison and infinity passes it, so it does not replace isFinite; running
// isFinite first also gives NaN the "must be finite" message.
bool isNonNegative(double value) {
    return value >= 0.0;
}

// The order of these words is the stored layout; readNeuronTrace has to read them in the same
// order.
void appendNeuronTrace(Blob& bytes, const NeuronTrace& trace) {
    appendWord(bytes, trace.pre);
    appendWord(bytes, trace.post);
    appendWord(bytes, trace.slow);
    appendWord(bytes, trace.lastUpdate);
    appendWord(bytes, trace.lastSpike);
}

bool readNeuronTrace(BlobCursor& cursor, NeuronTrace& out) {
    // One size check covers the five reads below, whose results are therefore not tested. A short
    // blob leaves `out` unchanged.
    if (cursor.remaining() < kNeuronTraceBytes) {
        return false;
    }
    readWord(cursor, out.pre);
    readWord(cursor, out.post);
    readWord(cursor, out.slow);
    readWord(cursor, out.lastUpdate);
    readWord(cursor, out.lastSpike);
    return true;
}

// Writes a fixed-size record: the fields at offsets 0, 8, 16 and 24, the context from
// kUpdateContextOffset, then zeros up to kPaddedUpdateBytes. The one-byte side at 16 leaves a gap
// before delta at 24. readPaddedUpdate uses the same offsets, so both change together.
void appendPaddedUpdate(Blob& bytes, const PlasticityUpdate& update) {
    appendPadded<kUpdateContextOffset>(bytes, [&](PaddedRecord<kUpdateContextOffset>& r) {
        r.put<0>(update.edge);
        r.put<8>(update.time);
        r.put<16>(static_cast<std::uint8_t>(update.side));
        r.put<24>(update.delta);
    });
    appendLearningContext(bytes, update.context);
    bytes.resize(bytes.size() + (kPaddedUpdateBytes - kUpdateContextOffset - kLearningContextBytes), 0);
}

bool readPaddedUpdate(BlobCursor& cursor, PlasticityUpdate& out) {
    PaddedRecord<kUpdateContextOffset> head;
    std::span<const std::uint8_t> tail;
    if (cursor.remaining() < kPaddedUpdateBytes) {
        return false;
    }
    readPadded(cursor, head);
    readLearningContext(cursor, out.context);
    // The bytes after the context carry nothing, but they must be consumed so that the cursor
    // stands at the start of the next record.
    cursor.readBytes(kPaddedUpdateBytes - kUpdateContextOffset - kLearningContextBytes, tail);
    out.edge = head.get<0, EdgeId>();
    out.time = head.get<8, ModelTime>();
    out.side = static_cast<UpdateSide>(head.get<16, std::uint8_t>());
    out.delta = head.get<24, double>();
    return true;
}

}  // namespace

PlasticityTraces::PlasticityTraces(std::uint64_t neuronCount, const PlasticityTraceConstants& constants,
                                   const PlasticityRuleSet& excitatory, const PlasticityRuleSet& inhibitory)
    : constants_(constants),
      rules_{excitatory, inhibitory},
      anyProduct_(excitatory.kind == PlasticityRuleKind::product ||
                  inhibitory.kind == PlasticityRuleKind::product),
      traces_(neuronCount) {
    // decayTo divides by these windows: zero would break the division, and a negative one would
    // make traces grow with time.
    if (constants_.tauPre < 1 || constants_.tauPost < 1 || constants_.slowWindow < 1) {
        throw InvalidPlasticity("plasticity trace windows must be positive");
    }
    if (!std::isfinite(constants_.epsilon) || constants_.epsilon < 0.0) {
        throw InvalidPlasticity("plasticity trace epsilon must be finite and >= 0");
    }
    for (const PlasticityRuleSet& rule : rules_) {
        checkRuleSet(rule, isFinite, "plasticity amplitudes must be finite");
        checkRuleSet(rule, isNonNegative, "plasticity amplitudes must be non-negative");
    }
}

// Only queues the spike; traces stay as they are until collectUpdates. Spikes may arrive in any
// order, and repeats are kept and processed separately. The range check here is what lets
// processSpike index traces_ directly.
void PlasticityTraces::recordSpike(NodeId neuron, ModelTime time) {
    if (neuron >= traces_.size()) {
        throw std::out_of_range("plasticity spike neuron is out of range");
    }
    pending_.push_back({time, neuron});
}

std::vector<PlasticityUpdate> PlasticityTraces::collectUpdates(const SynapseGraph& graph, UpdateOrder order) {
    // Checked before pending_ is emptied, so a mismatched graph costs no spikes.
    if (graph.nodeCount() != traces_.size()) {
        throw InvalidPlasticity("plasticity traces and graph differ in neuron count");
    }
    std::vector<PendingSpike> spikes = std::move(pending_);
    pending_.clear();
    // Time order is required because decayTo refuses to go back. At equal times the lower neuron
    // goes first, which shows in the result: with a synapse from 3 to 5 and both spiking at 100,
    // neuron 3 reads the post trace of 5 without its new spike, then 5 reads the pre trace of 3
    // with the 1.0 just added.
    std::stable_sort(spikes.begin(), spikes.end(), [](const PendingSpike& a, const PendingSpike& b) {
        return std::tie(a.time, a.neuron) < std::tie(b.time, b.neuron);
    });
    // At most one candidate per synapse a spike touches, held at once instead of grown into.
    std::size_t touched = 0;
    for (const PendingSpike& spike : spikes) {
        touched += graph.outgoingEdges(spike.neuron).size() + graph.incomingEdges(spike.neuron).size();
    }
    // candidates_ can already hold entries, from a restored blob or from a collection that threw
    // partway; they are handed out together with the new ones.
    candidates_.reserve(candidates_.size() + touched);
    for (const PendingSpike& spike : spikes) {
        processSpike(spike.neuron, spike.time, graph);
    }
    std::vector<PlasticityUpdate> updates = std::move(candidates_);
    candidates_.clear();
    if (order == UpdateOrder::timeEdgeSide) {
        stableSortUpdates(updates, timeEdgeSide);
    } else {
        stableSortUpdates(updates, edgeTimeSide);
    }
    return updates;
}

double PlasticityTraces::neuronPhase(NodeId neuron, ModelTime time) const {
    if (bank_ == nullptr) {
        return 0.0;
    }
    const std::span<const std::uint32_t> listed = bank_->neuronOscillators(neuron);
    return listed.empty() ? 0.0 : bank_->phaseAt(listed.front(), time);
}

std::uint64_t PlasticityTraces::applyHomeostasisCap(SynapseGraph& graph, const HomeostasisCap& settings) {
    // Returning here, or throwing below, happens before the graph's weight changes are taken, so
    // the cached sums and lastCap_ still describe the last completed pass.
    if (!settings.enabled) {
        return 0;
    }
    const double cap = settings.cap;
    if (!std::isfinite(cap) || cap <= 0.0) {
        throw InvalidPlasticity("homeostasis cap must be finite and > 0");
    }
    // A neuron whose incoming weights and cap are what the last pass saw gets the same verdict: it was
    // left alone then (a scaled one has changed weights), so only changed neurons are looked at again.
    SynapseGraph::WeightChanges changes = graph.takeWeightChanges();
    const bool gather = changes.all || incomingGraph_ != &graph || incoming_.size() != graph.nodeCount();
    // A new cap can change the verdict on neurons whose weights did not change: a mean of 1.2
    // passes a cap of 1.5 but not one of 1.0. The cached sums stay usable, so this alone does not
    // force a gather.
    const bool everyNeuron = gather || cap != lastCap_;
    if (gather) {
        gatherIncomingSums(graph);
    } else {
        for (const NodeId neuron : changes.targets) {
            // Summed afresh instead of adjusted by the difference: floating-point addition depends
            // on order, and this gives the same value a full gather would.
            incoming_[neuron] = incomingSum(graph, neuron);
        }
    }
    lastCap_ = cap;
    std::uint64_t scaled = 0;
    // Multiplies the incoming weights by cap / mean. Weights 1.0 and 3.0 under a cap of 1.0 have
    // mean 2.0 and factor 0.5, and become 0.5 and 1.5, with mean 1.0. incoming_ keeps the sum from
    // before the scaling, so the next pass depends on the graph reporting this neuron as changed.
    const auto scale = [&](NodeId neuron) {
        const IncomingSum& in = incoming_[neuron];
        // Without incoming synapses there is no mean, and the division below would be by zero.
        if (in.count == 0) {
            return;
        }
        const double mean = in.sum / static_cast<double>(in.count);
        if (cap >= mean) {
            return;
        }
        const double factor = cap / mean;
        for (const EdgeId edge : graph.incomingEdges(neuron)) {
            const double weight = static_cast<double>(graph.synapse(edge).weight);
            graph.setWeightMagnitude(edge, static_cast<float>(weight * factor));
        }
        ++scaled;
    };
    if (everyNeuron) {
        for (NodeId neuron = 0; neuron < graph.nodeCount(); ++neuron) {
            scale(neuron);
        }
    } else {
        for (const NodeId neuron : changes.targets) {
            scale(neuron);
        }
    }
    return scaled;
}

// One pass in EdgeId order gathers every neuron's incoming sum: a row of incomingEdges holds the live
// synapses of its target in ascending EdgeId order, so each sum is added in the same order as
// incomingSum adds it, while the synapses are read front to back instead of scattered.
void PlasticityTraces::gatherIncomingSums(const SynapseGraph& graph) {
    incoming_.assign(graph.nodeCount(), IncomingSum{});
    for (EdgeId edge = 0; edge < graph.synapseCount(); ++edge) {
        // Liveness is the only filter: a synapse that is live but disabled still counts towards
        // the mean, although processSpike skips it.
        if (!graph.isLive(edge)) {
            continue;
        }
        const Synapse& synapse = graph.synapse(edge);
        incoming_[synapse.target].sum += static_cast<double>(synapse.weight);
        ++incoming_[synapse.target].count;
    }
    incomingGraph_ = &graph;
}

PlasticityTraces::IncomingSum PlasticityTraces::incomingSum(const SynapseGraph& graph, NodeId neuron) {
    IncomingSum in;
    for (const EdgeId edge : graph.incomingEdges(neuron)) {
        in.sum += static_cast<double>(graph.synapse(edge).weight);
        ++in.count;
    }
    return in;
}

Blob PlasticityTraces::saveCheckpoint() const {
    Blob bytes;
    bytes.reserve(32 + kNeuronTraceBytes * traces_.size() + kPendingSpikeBytes * pending_.size() +
                  kPaddedUpdateBytes * candidates_.size());
    // The three lists follow the magic in the order in which loadCheckpoint reads them.
    appendMagic(bytes, kPlasticityTracesMagic);
    appendVector(bytes, traces_, appendNeuronTrace);
    appendVector(bytes, pending_, [](Blob& out, const PendingSpike& spike) {
        appendWord(out, spike.time);
        appendWord(out, spike.neuron);
    });
    appendVector(bytes, candidates_, appendPaddedUpdate);
    return bytes;
}

bool PlasticityTraces::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    const std::uint64_t neuronCount = traces_.size();
    const auto readSpike = [neuronCount](BlobCursor& cursor, PendingSpike& out) {
        // Reads through a copy of the cursor, so a refused spike moves neither the caller's cursor
        // nor `out`.
        BlobCursor at = cursor;
        PendingSpike spike;
        // The next collection indexes the traces with the neuron.
        if (!readWord(at, spike.time) || !readWord(at, spike.neuron) || spike.neuron >= neuronCount) {
            return false;
        }
        out = spike;
        cursor = at;
        return true;
    };
    BlobCursor cursor(bytes);
    std::vector<NeuronTrace> traces;
    std::vector<PendingSpike> pending;
    std::vector<PlasticityUpdate> candidates;
    // Each read starts where the one before it ended, so the order of these conditions is the
    // blob's layout. Everything goes into locals and the members are replaced only after the last
    // test, which is what makes the load all or nothing.
    if (!readMagic(cursor, kPlasticityTracesMagic) ||
        !readVector(cursor, traces, kNeuronTraceBytes, readNeuronTrace) || traces.size() != neuronCount ||
        !readVector(cursor, pending, kPendingSpikeBytes, readSpike) ||
        !readVector(cursor, candidates, kPaddedUpdateBytes, readPaddedUpdate) || !cursor.atEnd()) {
        return false;
    }
    traces_ = std::move(traces);
    pending_ = std::move(pending);
    candidates_ = std::move(candidates);
    return true;
}

// The indices match the order in which the constructor fills rules_: excitatory, then inhibitory.
const PlasticityRuleSet& PlasticityTraces::ruleFor(const Synapse& synapse) const {
    return rules_[synapse.inhibitory ? 1 : 0];
}

// Brings one neuron's traces to `time` by multiplying them by exp(-dt / window). A pre trace of
// 1.0 with a window of 20,000,000 becomes about 0.368 after 20,000,000 ns. Equal times are allowed
// and change nothing, which simultaneous spikes rely on.
void PlasticityTraces::decayTo(NeuronTrace& trace, ModelTime time) const {
    if (time < trace.lastUpdate) {
        throw InvalidPlasticity("plasticity trace advanced into the past");
    }
    // Converting before subtracting keeps the difference from overflowing the integer type; times
    // beyond 2^53 are rounded.
    const double dt = static_cast<double>(time) - static_cast<double>(trace.lastUpdate);
    const double epsilon = constants_.epsilon;
    trace.lastUpdate = time;
    if (dt == 0.0) {
        return;
    }
    // What decayValue does, with one exponential serving both traces when their windows are alike.
    if (trace.pre != 0.0 || trace.post != 0.0) {
        const double preFactor = portableExp((-dt) / static_cast<double>(constants_.tauPre));
        const double postFactor = constants_.tauPost == constants_.tauPre
                                      ? preFactor
                                      : portableExp((-dt) / static_cast<double>(constants_.tauPost));
        // A trace that is exactly 0 stays as it is, and one that decays below epsilon becomes 0,
        // so that long-silent neurons skip the exponentials above.
        trace.pre = trace.pre == 0.0 ? trace.pre : flushBelow(preFactor * trace.pre, epsilon);
        trace.post = trace.post == 0.0 ? trace.post : flushBelow(postFactor * trace.post, epsilon);
    }
    trace.slow = decayValue(trace.slow, dt, constants_.slowWindow, epsilon);
}

// The order of steps decides what a spike sees of itself. The slow trace is raised before the
// synapses are visited, so product rules include this spike; pre and post are raised afterwards,
// so that on a synapse from the neuron to itself the spike is not paired with itself.
void PlasticityTraces::processSpike(NodeId neuron, ModelTime time, const SynapseGraph& graph) {
    NeuronTrace& self = traces_[neuron];
    decayTo(self, time);
    if (anyProduct_) {
        self.slow += 1.0;
    }
    // A presynaptic spike reads the post trace of each target, a postsynaptic spike the pre trace of
    // each source (or, for product rules, both slow traces).
    // A synapse and its partner's trace are scattered reads: the synapses a few edges ahead and then
    // their partners' traces are fetched early, so that the misses overlap.
    constexpr std::size_t kSynapseAhead = 8;
    constexpr std::size_t kTraceAhead = 4;
    const auto visit = [&](std::span<const EdgeId> edges, UpdateSide side) {
        const bool presynaptic = side == UpdateSide::presynaptic;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            if (i + kSynapseAhead < edges.size()) {
                __builtin_prefetch(&graph.synapse(edges[i + kSynapseAhead]));
            }
            // The two distances work as stages: synapse 8 is requested at i = 0, read at i = 4 to
            // find its partner's trace, and used at i = 8. The prefetches affect speed, not
            // results.
            if (i + kTraceAhead < edges.size()) {
                const Synapse& ahead = graph.synapse(edges[i + kTraceAhead]);
                __builtin_prefetch(&traces_[presynaptic ? ahead.target : ahead.source]);
            }
            const EdgeId edge = edges[i];
            const Synapse& synapse = graph.synapse(edge);
            // Skipping leaves the partner's trace at its older time; the next decayTo covers the
            // whole gap at once.
            if (!synapse.enabled) {
                continue;
            }
            const NodeId partner = presynaptic ? synapse.target : synapse.source;
            NeuronTrace& other = traces_[partner];
            // The partner may last have been touched long ago, so it must be decayed to now before
            // it is read. This throws if an earlier collection already took it past `time`.
            decayTo(other, time);
            const bool product = ruleFor(synapse).kind == PlasticityRuleKind::product;
            const double value = product ? self.slow * other.slow : (presynaptic ? other.post : other.pre);
            emitUpdate(edge, synapse, presynaptic ? neuron : partner, presynaptic ? partner : neuron, time,
                       side, value);
        }
    };
    visit(graph.outgoingEdges(neuron), UpdateSide::presynaptic);
    visit(graph.incomingEdges(neuron), UpdateSide::postsynaptic);
    self.pre += 1.0;
    self.post += 1.0;
    // Set after the visits, so the contexts built above give this neuron's previous spike as its
    // last one.
    self.lastSpike = time;
}

void PlasticityTraces::emitUpdate(EdgeId edge, const Synapse& synapse, NodeId pre, NodeId post,
                                  ModelTime time, UpdateSide side, double value) {
    const PlasticityRuleSet& rule = ruleFor(synapse);
    // The traces have already been decayed by now; a rule of kind none just proposes nothing and
    // saves building the context and looking up phases.
    if (rule.kind == PlasticityRuleKind::none) {
        return;
    }
    LearningContext context;
    context.edge = edge;
    context.presynaptic = pre;
    context.postsynaptic = post;
    context.time = time;
    context.presynapticLastSpike = traces_[pre].lastSpike;
    context.postsynapticLastSpike = traces_[post].lastSpike;
    context.weight = static_cast<double>(synapse.weight);
    context.traceValue = value;
    context.presynapticPhase = neuronPhase(pre, time);
    context.postsynapticPhase = neuronPhase(post, time);
    context.inhibitory = synapse.inhibitory ? 1 : 0;
    context.ruleKind = rule.kind;
    context.side = side;

    double delta = 0.0;
    // With a trace value of 0.5, aPlus 0.01, aMinus 0.012 and scale 1, a postsynaptic spike gives
    // +0.005 and a presynaptic one -0.006. A product rule gives the same sign on both sides, as
    // its amplitude is non-negative.
    if (rule.kind == PlasticityRuleKind::pair) {
        // A presynaptic spike depresses by the post trace; a postsynaptic one potentiates by the pre trace.
        delta = side == UpdateSide::postsynaptic ? rule.aPlus * value : -rule.aMinus * value;
    } else if (rule.kind == PlasticityRuleKind::product) {
        delta = rule.productAmplitude * value;
    }
    delta = delta * rule.scale;
    // The modulator sees the context but not the delta, and its result multiplies the already
    // scaled change; returning 0 cancels the candidate.
    if (modulator_) {
        delta = delta * modulator_(context);
    }
    // Catches partners whose trace is still 0, including the -0.0 that the depression branch then
    // produces, so such pairs add no entry to the list.
    if (delta == 0.0) {
        return;
    }
    candidates_.push_back({edge, time, side, delta, context});
}

}  // namespace Trelvik::Core::Jorv
