#pragma once
// LearningControl: the one place where learned weight changes reach a SynapseGraph. Per synapse it
// keeps a potentiation component a, a consolidated component b and the weight it last wrote; it clamps
// them to the weight cap, writes the weight, can hold learning by neuron group or globally, can move b
// into a and decay it (consolidation), and logs every weight it writes. It owns all of this state; the
// graph is passed to each call and must hold at least the synapses it was built for.
//
// Apart from the gate (setGateEnabled), every setting keeps its default until a checkpoint restore.
// The trace log only records: it keeps the most recent kLearningTraceLogLimit logged writes, dropping
// the oldest first, and a checkpoint carries the kept ones.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/bounded_log.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/learning/plasticity_update.hpp"

namespace Trelvik::Core::Jorv {

struct LearningEdgeState {
    double a = 0.0;
    double b = 0.0;
    // The weight this object last wrote, widened from f32.
    double c = 0.0;
    std::uint8_t touched = 0;
    std::uint8_t queued = 0;

    friend bool operator==(const LearningEdgeState&, const LearningEdgeState&) = default;
};

enum class LearningTraceKind : std::uint8_t { update = 0, decay = 1, consolidation = 2, externalChange = 3 };

// One logged weight write. The previous values are those before the step that wrote; the spike times,
// delta and rule kind come from the causing update and are 0 for writes without one.
struct LearningTrace {
    EdgeId edge = 0;
    ModelTime time = 0;
    double previousWeight = 0.0;
    double newWeight = 0.0;
    double previousB = 0.0;
    double newB = 0.0;
    double previousA = 0.0;
    double newA = 0.0;
    ModelTime presynapticLastSpike = 0;
    ModelTime postsynapticLastSpike = 0;
    double delta = 0.0;
    PlasticityRuleKind ruleKind = PlasticityRuleKind::none;
    LearningTraceKind kind = LearningTraceKind::update;

    friend bool operator==(const LearningTrace&, const LearningTrace&) = default;
};

// Carried through checkpoints; a non-empty list holds every update unless its last entry is open.
struct LearningGateEntry {
    std::uint64_t word = 0;
    std::uint8_t open = 0;

    friend bool operator==(const LearningGateEntry&, const LearningGateEntry&) = default;
};

struct ConsolidationSettings {
    std::uint8_t enabled = 0;
    ModelTime decayTau = 500'000'000;
    double rate = 0.0;
};

// The most logged weight writes a trace log keeps (96 bytes each, about 6 MB).
inline constexpr std::size_t kLearningTraceLogLimit = std::size_t{1} << 16;

enum class LearningTraceMode : std::uint8_t { none = 0, everyWrite = 1, sampled = 2 };

class LearningControl {
public:
    // Every neuron in group 0, every synapse untouched, learning open.
    LearningControl(std::uint64_t nodeCount, std::uint64_t synapseCount,
                    std::size_t traceLogLimit = kLearningTraceLogLimit);

    void setGateEnabled(bool enabled) { gateEnabled_ = enabled ? 1 : 0; }
    bool gateEnabled() const { return gateEnabled_ != 0; }

    // Applies the updates in order, then consolidates the queued synapses at `time`. Updates of
    // synapses that are not live are skipped. Throws what the graph throws for an EdgeId beyond its
    // list or a weight it refuses (a NaN component), and InvalidLearningControl for a synapse or target
    // neuron beyond those this object was built for; updates applied before a throw keep their effect.
    void apply(SynapseGraph& graph, std::span<const PlasticityUpdate> updates, ModelTime time);

    // Throws InvalidLearningControl for a node at or beyond the node count.
    std::uint32_t groupOf(NodeId node) const;
    const LearningEdgeState& edgeState(EdgeId edge) const;
    // The kept writes, oldest first.
    std::span<const LearningTrace> traceLog() const { return traceLog_.entries(); }
    // Logged writes dropped from the trace log since construction or the last restore.
    std::uint64_t droppedTraces() const { return traceLog_.dropped(); }
    const std::vector<EdgeId>& consolidationQueue() const { return queue_; }

    Blob saveCheckpoint() const;
    // The same bytes appended to `bytes`, so a container holding them need not build them apart first.
    void appendCheckpoint(Blob& bytes) const;
    // At least the size of the checkpoint.
    std::size_t checkpointBytesBound() const;
    // All or nothing: refuses another node or synapse count, a cut or overlong blob, a trace mode above
    // 2, a trace rate that is not finite and > 0, a weight cap that is not finite and >= 0, a decay tau
    // <= 0, a consolidation rate that is not finite and >= 0, enabled-group bytes other than 0 and 1, and
    // a consolidation queue with an unknown or repeated EdgeId or that disagrees with the queued flags.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    bool readFrom(BlobCursor& cursor);
    bool admitted(std::uint32_t group) const;
    LearningEdgeState& stateOf(EdgeId edge);
    // The update's own write uses its time; a rebase after an outside change uses `time`.
    void applyOne(SynapseGraph& graph, const PlasticityUpdate& update, ModelTime time);
    void consolidate(SynapseGraph& graph, ModelTime time);
    // Clamps the proposed components, writes the weight at `time` and logs the write with the state's
    // values as the previous ones; `state` changes only when the graph accepts the weight.
    void write(SynapseGraph& graph, EdgeId edge, LearningEdgeState& state, double a, double b,
               LearningTraceKind kind, ModelTime time, const PlasticityUpdate* cause);
    void log(const LearningTrace& trace);

    std::vector<std::uint32_t> nodeGroups_;
    std::vector<LearningEdgeState> states_;
    // One byte 0 or 1 per group; a group beyond the list counts as enabled.
    std::vector<std::uint8_t> enabledGroups_;
    BoundedLog<LearningTrace> traceLog_;
    std::vector<LearningGateEntry> gateList_;
    std::vector<EdgeId> queue_;
    ConsolidationSettings consolidation_;
    std::uint8_t groupRestriction_ = 0;
    std::uint8_t secondFlag_ = 1;
    std::vector<std::uint32_t> allowedGroups_;
    LearningTraceMode traceMode_ = LearningTraceMode::everyWrite;
    double traceRate_ = 1.0;
    double weightCap_ = 1.0;
    std::uint8_t gateEnabled_ = 1;
    std::array<std::uint8_t, 3> freeze_{};
    std::uint64_t lastWord_ = 0;
    // Writes seen in sampled mode since construction or the last restore, kept or not; not saved.
    std::uint64_t sampledWrites_ = 0;
};

}  // namespace Trelvik::Core::Jorv
