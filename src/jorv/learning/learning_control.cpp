/*
 * Turns proposed weight changes into weights in the graph. Updates pass through applyOne, which
 * filters them and picks the component that takes the delta; consolidate then works through the
 * queued synapses. Both end in write, the only function here that sets a weight in the graph. The
 * rest saves the state as a blob and restores it into a fresh object, which replaces this one only
 * when the whole blob is accepted.
 */
#include "jorv/learning/learning_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/base/padded_record.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/learning/learning_control_format.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// later - earlier as f64; a difference beyond the int64 range (restored times) is formed in f64.
double elapsed(ModelTime later, ModelTime earlier) {
    ModelTime difference = 0;
    if (__builtin_sub_overflow(later, earlier, &difference)) {
        return static_cast<double>(later) - static_cast<double>(earlier);
    }
    return static_cast<double>(difference);
}

// x limited to [low, high]; a NaN passes unchanged.
double clampComponent(double x, double low, double high) {
    // The argument order matters: std::max and std::min return their first argument when the
    // comparison is false, as with a NaN. Swapped, they would turn a NaN into a bound.
    return std::min(std::max(x, low), high);
}

// Sampled mode keeps every n-th write, n = llround(1 / rate); a rate too small for an int64 keeps one
// write in 2^63.
std::uint64_t samplingPeriod(double rate) {
    // A rate of 0.25 gives 4, and 0.3 gives 3.33 and so 3. A rate of 4 rounds to 0 and is raised
    // to 1 below, which avoids a modulo by zero.
    const double inverse = std::round(1.0 / rate);
    if (!(inverse < 9.2e18)) {
        return std::uint64_t{1} << 63;
    }
    return static_cast<std::uint64_t>(std::max(inverse, 1.0));
}

void appendEdgeState(Blob& bytes, const LearningEdgeState& state) {
    // The offsets are the saved format and must match readEdgeState; the fields fill 26 of the 32
    // bytes.
    appendPadded<kEdgeStateBytes>(bytes, [&](PaddedRecord<kEdgeStateBytes>& r) {
        r.put<0>(state.a);
        r.put<8>(state.b);
        r.put<16>(state.c);
        r.put<24>(state.touched);
        r.put<25>(state.queued);
    });
}

bool readEdgeState(BlobCursor& cursor, LearningEdgeState& out) {
    PaddedRecord<kEdgeStateBytes> r;
    if (!readPadded(cursor, r)) {
        return false;
    }
    out = {r.get<0, double>(), r.get<8, double>(), r.get<16, double>(), r.get<24, std::uint8_t>(),
           r.get<25, std::uint8_t>()};
    return true;
}

void appendTrace(Blob& bytes, const LearningTrace& trace) {
    appendPadded<kLearningTraceBytes>(bytes, [&](PaddedRecord<kLearningTraceBytes>& r) {
        r.put<0>(trace.edge);
        r.put<8>(trace.time);
        r.put<16>(trace.previousWeight);
        r.put<24>(trace.newWeight);
        r.put<32>(trace.previousB);
        r.put<40>(trace.newB);
        r.put<48>(trace.previousA);
        r.put<56>(trace.newA);
        r.put<64>(trace.presynapticLastSpike);
        r.put<72>(trace.postsynapticLastSpike);
        r.put<80>(trace.delta);
        r.put<88>(static_cast<std::uint8_t>(trace.ruleKind));
        r.put<89>(static_cast<std::uint8_t>(trace.kind));
    });
}

bool readTrace(BlobCursor& cursor, LearningTrace& out) {
    PaddedRecord<kLearningTraceBytes> r;
    if (!readPadded(cursor, r)) {
        return false;
    }
    out.edge = r.get<0, EdgeId>();
    out.time = r.get<8, ModelTime>();
    out.previousWeight = r.get<16, double>();
    out.newWeight = r.get<24, double>();
    out.previousB = r.get<32, double>();
    out.newB = r.get<40, double>();
    out.previousA = r.get<48, double>();
    out.newA = r.get<56, double>();
    out.presynapticLastSpike = r.get<64, ModelTime>();
    out.postsynapticLastSpike = r.get<72, ModelTime>();
    out.delta = r.get<80, double>();
    out.ruleKind = static_cast<PlasticityRuleKind>(r.get<88, std::uint8_t>());
    out.kind = static_cast<LearningTraceKind>(r.get<89, std::uint8_t>());
    return true;
}

void appendGateEntry(Blob& bytes, const LearningGateEntry& entry) {
    appendPadded<kGateEntryBytes>(bytes, [&](PaddedRecord<kGateEntryBytes>& r) {
        r.put<0>(entry.word);
        r.put<8>(entry.open);
    });
}

bool readGateEntry(BlobCursor& cursor, LearningGateEntry& out) {
    PaddedRecord<kGateEntryBytes> r;
    if (!readPadded(cursor, r)) {
        return false;
    }
    out = {r.get<0, std::uint64_t>(), r.get<8, std::uint8_t>()};
    return true;
}

bool readBit(BlobCursor& cursor, std::uint8_t& out) {
    // Reading through a copy leaves the cursor and out as they were when the byte is missing or
    // is, say, 2.
    BlobCursor at = cursor;
    std::uint8_t bit = 0;
    if (!readByte(at, bit) || bit > 1) {
        return false;
    }
    out = bit;
    cursor = at;
    return true;
}

bool readConsolidation(BlobCursor& cursor, ConsolidationSettings& out) {
    PaddedRecord<kConsolidationBytes> r;
    if (!readPadded(cursor, r)) {
        return false;
    }
    out = {r.get<0, std::uint8_t>(), r.get<8, ModelTime>(), r.get<16, double>()};
    return true;
}

// A restored queue may name each synapse once, and exactly the synapses flagged as queued.
bool queueMatchesFlags(const std::vector<EdgeId>& queue, const std::vector<LearningEdgeState>& states) {
    // The loop proves that each queued edge is known, new and flagged; equal counts prove that no
    // flagged edge is left out. With edges 0 and 2 flagged, {2, 0} passes, {2, 2} fails in the
    // loop and {2} on the count.
    std::vector<std::uint8_t> seen(states.size(), 0);
    for (const EdgeId edge : queue) {
        if (edge >= states.size() || seen[edge] != 0 || states[edge].queued == 0) {
            return false;
        }
        seen[edge] = 1;
    }
    const auto flagged = std::count_if(states.begin(), states.end(),
                                       [](const LearningEdgeState& state) { return state.queued != 0; });
    return static_cast<std::size_t>(flagged) == queue.size();
}

}  // namespace

LearningControl::LearningControl(std::uint64_t nodeCount, std::uint64_t synapseCount,
                                 std::size_t traceLogLimit)
    : nodeGroups_(nodeCount, 0), states_(synapseCount), enabledGroups_{1}, traceLog_(traceLogLimit) {}

// Consolidation follows the last update and runs even without updates, so b can decay with time
// alone. freeze_[1] stops both steps, freeze_[0] only the updates.
void LearningControl::apply(SynapseGraph& graph, std::span<const PlasticityUpdate> updates, ModelTime time) {
    for (const PlasticityUpdate& update : updates) {
        applyOne(graph, update, time);
    }
    if (consolidation_.enabled != 0 && freeze_[1] == 0) {
        consolidate(graph, time);
    }
}

void LearningControl::applyOne(SynapseGraph& graph, const PlasticityUpdate& update, ModelTime time) {
    const EdgeId edge = update.edge;
    // These tests come before any change of state, so a held update is dropped, not deferred, and
    // leaves no trace.
    if (!graph.isLive(edge) || freeze_[0] != 0 || freeze_[1] != 0) {
        return;
    }
    const Synapse& synapse = graph.synapse(edge);
    if (!admitted(groupOf(synapse.target)) || (!gateList_.empty() && gateList_.back().open == 0)) {
        return;
    }
    LearningEdgeState& state = stateOf(edge);
    const double current = static_cast<double>(synapse.weight);
    // On first contact the whole weight is booked as a. Setting c to it as well keeps the next
    // test from seeing an outside change.
    if (state.touched == 0) {
        state.a = current;
        state.c = current;
        state.b = 0.0;
        state.touched = 1;
    }
    // Something else (homeostasis, for example) changed the weight: learn on from what it is now.
    if (current != state.c) {
        // The outside change is charged to a: with b 0.2 and a new weight of 0.5, a becomes 0.3.
        // The update below then starts from this rebased state.
        write(graph, edge, state, current - state.b, state.b, LearningTraceKind::externalChange, time,
              nullptr);
    }
    // With consolidation on, the delta goes into b, otherwise into a. From a 0.4 and b 0.1, a
    // delta of 0.05 gives b 0.15 or a 0.45; the weight is 0.55 either way, but only b decays.
    const bool consolidating = consolidation_.enabled != 0;
    write(graph, edge, state, consolidating ? state.a : state.a + update.delta,
          consolidating ? state.b + update.delta : state.b, LearningTraceKind::update, update.time, &update);
    // The flag keeps the queue free of repeats. Consolidation clears neither, so a synapse stays
    // queued once it has entered.
    if (consolidating && state.queued == 0) {
        state.queued = 1;
        queue_.push_back(edge);
    }
}

void LearningControl::consolidate(SynapseGraph& graph, ModelTime time) {
    const double rate = consolidation_.rate;
    for (const EdgeId edge : queue_) {
        LearningEdgeState& state = states_[edge];
        if (state.touched == 0 || state.b == 0.0 || !graph.isLive(edge)) {
            continue;
        }
        // A negative d would lift the exponential below above 1 and grow b, so such synapses are
        // skipped. d is read before the writes below, which set a new last update time.
        const double d = elapsed(time, graph.synapse(edge).lastLearningUpdate);
        if (d <= 0.0) {
            continue;
        }
        // A share of b moves into a, leaving their sum as it was apart from clamping and rounding:
        // a 0.4, b 0.2 and rate 0.25 give a 0.45 and b 0.15.
        if (rate > 0.0) {
            write(graph, edge, state, state.b * rate + state.a, state.b - state.b * rate,
                  LearningTraceKind::consolidation, time, nullptr);
        }
        // Only what the move left in b decays. With d equal to decayTau the factor is about 0.368,
        // so b 0.15 falls to about 0.055.
        const double decayed = portableExp(-d / static_cast<double>(consolidation_.decayTau)) * state.b;
        write(graph, edge, state, state.a, decayed, LearningTraceKind::decay, time, nullptr);
    }
}

void LearningControl::write(SynapseGraph& graph, EdgeId edge, LearningEdgeState& state, double a, double b,
                            LearningTraceKind kind, ModelTime time, const PlasticityUpdate* cause) {
    const double cap = weightCap_;
    // b may be negative, a may not. The sum is clamped apart from its parts: with cap 1, a 0.9 and
    // b 0.3 give weight 1.0 but keep their values, so the weight stays at 1.0 until b falls below
    // 0.1.
    a = clampComponent(a, 0.0, cap);
    b = clampComponent(b, -cap, cap);
    const float weight = static_cast<float>(clampComponent(a + b, 0.0, cap));
    // The graph may refuse the weight by throwing, so this call must stay ahead of the changes to
    // state and the log.
    graph.setWeightMagnitude(edge, weight);
    graph.learningState(edge).lastUpdate = time;

    LearningTrace trace;
    trace.edge = edge;
    trace.time = time;
    trace.previousWeight = state.c;
    trace.newWeight = static_cast<double>(weight);
    trace.previousB = state.b;
    trace.newB = b;
    trace.previousA = state.a;
    trace.newA = a;
    if (cause != nullptr) {
        trace.presynapticLastSpike = cause->context.presynapticLastSpike;
        trace.postsynapticLastSpike = cause->context.postsynapticLastSpike;
        trace.delta = cause->delta;
        trace.ruleKind = cause->context.ruleKind;
    }
    trace.kind = kind;
    state.a = a;
    state.b = b;
    // c takes the f32 weight widened back, not a + b, so that rounding or clamping is not mistaken
    // for an outside change.
    state.c = trace.newWeight;
    log(trace);
}

void LearningControl::log(const LearningTrace& trace) {
    if (traceMode_ == LearningTraceMode::none) {
        return;
    }
    if (traceMode_ == LearningTraceMode::sampled) {
        // Counting starts at 1, so a period of 4 keeps writes 4, 8 and 12, and a period of 1 keeps
        // all.
        const std::uint64_t period = samplingPeriod(traceRate_);
        ++sampledWrites_;
        if (period > 1 && sampledWrites_ % period != 0) {
            return;
        }
    }
    traceLog_.push(trace);
}

// A group must pass the gate, its enabled byte if it has one, and, under groupRestriction_, the
// list allowedGroups_. With the restriction set and that list empty, no group is admitted.
bool LearningControl::admitted(std::uint32_t group) const {
    if (gateEnabled_ == 0) {
        return false;
    }
    if (group < enabledGroups_.size() && enabledGroups_[group] == 0) {
        return false;
    }
    return groupRestriction_ == 0 ||
           std::find(allowedGroups_.begin(), allowedGroups_.end(), group) != allowedGroups_.end();
}

std::uint32_t LearningControl::groupOf(NodeId node) const {
    if (node >= nodeGroups_.size()) {
        throw InvalidLearningControl("group query outside the network");
    }
    return nodeGroups_[node];
}

const LearningEdgeState& LearningControl::edgeState(EdgeId edge) const {
    if (edge >= states_.size()) {
        throw InvalidLearningControl("learning state query outside the synapse list");
    }
    return states_[edge];
}

LearningEdgeState& LearningControl::stateOf(EdgeId edge) {
    if (edge >= states_.size()) {
        throw InvalidLearningControl("learning update outside the synapse list");
    }
    return states_[edge];
}

std::size_t LearningControl::checkpointBytesBound() const {
    return 200 + 4 * nodeGroups_.size() + kEdgeStateBytes * states_.size() +
           kLearningTraceBytes * traceLog().size() + 8 * queue_.size();
}

Blob LearningControl::saveCheckpoint() const {
    Blob bytes;
    bytes.reserve(checkpointBytesBound());
    appendCheckpoint(bytes);
    return bytes;
}

// The order of these calls is the format and must match the order of reads in readFrom.
void LearningControl::appendCheckpoint(Blob& bytes) const {
    appendMagic(bytes, kLearningControlMagic);
    appendVector(bytes, nodeGroups_);
    appendVector(bytes, states_, appendEdgeState);
    appendVector(bytes, enabledGroups_, [](Blob& out, std::uint8_t bit) { appendByte(out, bit); });
    appendVector(bytes, traceLog(), appendTrace);
    appendVector(bytes, gateList_, appendGateEntry);
    appendVector(bytes, queue_);
    appendPadded<kConsolidationBytes>(bytes, [&](PaddedRecord<kConsolidationBytes>& r) {
        r.put<0>(consolidation_.enabled);
        r.put<8>(consolidation_.decayTau);
        r.put<16>(consolidation_.rate);
    });
    appendByte(bytes, groupRestriction_);
    appendByte(bytes, secondFlag_);
    appendVector(bytes, allowedGroups_);
    appendByte(bytes, static_cast<std::uint8_t>(traceMode_));
    appendWord(bytes, traceRate_);
    appendWord(bytes, weightCap_);
    appendByte(bytes, gateEnabled_);
    for (const std::uint8_t flag : freeze_) {
        appendByte(bytes, flag);
    }
    appendWord(bytes, lastWord_);
}

bool LearningControl::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    // The fresh object takes this one's counts, against which readFrom checks the blob, and its
    // log limit. A failed read touches only the fresh object; atEnd refuses trailing bytes.
    LearningControl loaded(nodeGroups_.size(), states_.size(), traceLog_.limit());
    BlobCursor cursor(bytes);
    if (!loaded.readFrom(cursor) || !cursor.atEnd()) {
        return false;
    }
    *this = std::move(loaded);
    return true;
}

// Fills this freshly built object; the counts must match the ones it was built with.
bool LearningControl::readFrom(BlobCursor& cursor) {
    const std::size_t nodeCount = nodeGroups_.size();
    const std::size_t synapseCount = states_.size();
    std::vector<LearningTrace> traces;
    // The short-circuit order is the field order of the blob. queueMatchesFlags must follow both
    // the states and the queue, which it compares.
    if (!readMagic(cursor, kLearningControlMagic) || !readVector(cursor, nodeGroups_) ||
        nodeGroups_.size() != nodeCount || !readVector(cursor, states_, kEdgeStateBytes, readEdgeState) ||
        states_.size() != synapseCount || !readVector(cursor, enabledGroups_, 1, readBit) ||
        !readVector(cursor, traces, kLearningTraceBytes, readTrace) ||
        !readVector(cursor, gateList_, kGateEntryBytes, readGateEntry) || !readVector(cursor, queue_) ||
        !queueMatchesFlags(queue_, states_) || !readConsolidation(cursor, consolidation_)) {
        return false;
    }
    traceLog_.restore(std::move(traces));
    // A zero tau would be divided by, and a negative rate would grow b instead of moving it.
    if (consolidation_.decayTau <= 0 || !std::isfinite(consolidation_.rate) || consolidation_.rate < 0.0) {
        return false;
    }
    // The mode is read into a plain byte so that a value above 2 is refused before it becomes an
    // enum.
    std::uint8_t traceMode = 0;
    if (!readByte(cursor, groupRestriction_) || !readByte(cursor, secondFlag_) ||
        !readVector(cursor, allowedGroups_) || !readByte(cursor, traceMode) || traceMode > 2 ||
        !readWord(cursor, traceRate_) || !readWord(cursor, weightCap_) || !readByte(cursor, gateEnabled_)) {
        return false;
    }
    traceMode_ = static_cast<LearningTraceMode>(traceMode);
    // samplingPeriod divides by the rate, so 0 is refused; a cap of 0 is accepted and holds
    // written weights at 0.
    if (!std::isfinite(traceRate_) || traceRate_ <= 0.0 || !std::isfinite(weightCap_) || weightCap_ < 0.0) {
        return false;
    }
    for (std::uint8_t& flag : freeze_) {
        if (!readByte(cursor, flag)) {
            return false;
        }
    }
    return readWord(cursor, lastWord_);
}

}  // namespace Trelvik::Core::Jorv
