#pragma once
// SynapseGraph: the fixed topology of one spiking network. It holds the neurons' count, the synapses in
// EdgeId order with a live flag each, and named edge groups whose gains scale whole sets of synapses.
// It turns a spike into one delivery event per outgoing synapse (fanOut) and saves itself as the
// "JORVSYN1" blob.
//
// The graph is a value: copies carry everything, caches included. The outgoing and incoming CSR
// indexes and the smallest live delay are rebuilt lazily inside const queries after a structural change
// (addSynapses, loadCheckpoint), so a graph is safe to share between threads for reading only after
// buildCaches and until the next structural change. The rows by target range (rangeRows) follow every
// change; while they are filled, only fillRangeRows may run, each span of sources on one thread. The
// CSR may be built in steps likewise, and while it is, only countCsr or placeCsr may run, each span of
// edges on one thread.
// Spans returned by the edge queries stay valid until the next structural change.
//
// Every failing operation throws before it changes anything; loadCheckpoint never throws for bad
// content and leaves the graph unchanged when it returns false.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/base/jorv_errors.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/events/event_sink.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/graph/synapse.hpp"
#include "platform/file_bytes.hpp"

namespace Trelvik::Core::Jorv {

struct EdgeGroup {
    // Equal to the group's position in the graph's group list.
    std::uint32_t id = 0;
    std::string name;
    // Ascending, without duplicates, at least one.
    std::vector<EdgeId> members;
    // In [0, 1].
    double gain = 1.0;
};

// The two fields of a synapse that learning control keeps up to date.
struct SynapseLearningState {
    std::uint64_t& reserved;
    ModelTime& lastUpdate;
};

// Called by fanOut for every event it schedules, with the store's handle filled in, and the cause.
using ScheduledCallback = std::function<void(const JorvEvent& scheduled, std::uint64_t cause)>;

class SynapseGraph {
public:
    // Throws InvalidSynapse "network min_delay must be positive" for a declared minimum <= 0, then for
    // the first synapse that fails validateSynapse. Every synapse starts live.
    SynapseGraph(std::uint64_t nodeCount, std::vector<Synapse> synapses,
                 std::optional<ModelTime> declaredMinDelay = std::nullopt);

    // Appends the synapses as live and returns the EdgeId of the first; nothing is added when one fails
    // validation or the EdgeId space would run out.
    EdgeId addSynapses(std::span<const Synapse> synapses);
    std::uint32_t addEdgeGroup(std::string name, std::vector<EdgeId> members);
    void setEdgeGroupGain(std::uint32_t id, double gain);
    void setNamedEdgeGroupGain(std::string_view name, double gain);
    // Leaves the CSR alone: only the magnitude changes.
    void setWeightMagnitude(EdgeId edge, float weight);
    // The targets whose incoming weights may have changed since the last take, ascending, or every
    // target (`all`) after construction, a load or a structural change; the record starts empty again.
    // Only the homeostasis cap reads it, so it need not recompute unchanged neurons.
    struct WeightChanges {
        bool all = false;
        std::vector<NodeId> targets;
    };
    WeightChanges takeWeightChanges();

    // These three throw SynapseRoutingViolation for an EdgeId beyond the list. The synapse is read-only
    // here because the CSR and the smallest delay are derived from it; weights change through
    // setWeightMagnitude and the learning fields through learningState.
    const Synapse& synapse(EdgeId edge) const;
    bool isLive(EdgeId edge) const;
    SynapseLearningState learningState(EdgeId edge);

    const EdgeGroup& findEdgeGroup(std::string_view name) const;
    const std::vector<EdgeGroup>& edgeGroups() const { return groups_; }
    // Product of the gains of the groups holding the synapse, in the order they were added; 1.0 for a
    // synapse in none and for an EdgeId beyond the list.
    double edgeGain(EdgeId edge) const { return edge < gainOf_.size() ? gainOf_[edge] : 1.0; }

    // Live EdgeIds only, ascending within every row.
    std::span<const EdgeId> outgoingEdges(NodeId source) const;
    std::span<const EdgeId> incomingEdges(NodeId target) const;
    std::span<const EdgeId> outgoingEdgeIds() const;
    std::span<const std::uint64_t> outgoingOffsets() const;

    // Builds the lazily derived indexes now; until the next structural change the const queries, and
    // fanOut into a sink of the caller's without a callback, then read the graph only.
    void buildCaches() const;

    // The declared minimum delay, else the smallest delay of any live synapse, else empty.
    std::optional<ModelTime> dMin() const;
    std::uint64_t nodeCount() const { return nodeCount_; }
    std::uint64_t synapseCount() const { return synapses_.size(); }
    std::uint64_t liveCount() const { return liveCount_; }
    bool excitatoryEnabled() const { return excitatoryEnabled_; }
    bool inhibitoryEnabled() const { return inhibitoryEnabled_; }

    // Inserts one delivery into `sink` for every enabled, routed synapse of `source` with a nonzero
    // gain, in ascending EdgeId order, and returns how many. Throws TimeOverflow when a delivery time
    // leaves the int64 range (checked before a zero gain is skipped); events inserted before the throw
    // stay in the sink.
    std::uint64_t fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink, std::uint64_t cause,
                         const ScheduledCallback& onScheduled = {}) const;
    // fanOut without a callback into a sink whose type is known where it is called: each delivery goes
    // to sink.insertDelivery(event) as it is made, with no batch between and no call through the
    // interface.
    template <typename Sink>
    std::uint64_t fanOutInto(NodeId source, ModelTime spikeTime, Sink& sink) const {
        return forEachDelivery(
            source, spikeTime, [&](JorvEvent& event) { sink.insertDelivery(event); }, [] {});
    }

    // What fanOut delivers for each source, grouped by the range of the target, so that a fan-out can
    // fill one range of targets alone: ranges of `rangeSize` targets, the last taking every target from
    // (ranges - 1) * rangeSize on. A delivery's rank is its place among its row's, as fanOut makes them.
    // Without initialisers, so that laying out the rows leaves their memory to the fill: a graph of
    // 40,000 cells has 128 MB of them, and zeroing them first on one thread took 90 ms.
    struct RangeDelivery {
        NodeId target;
        EdgeId edge;
        ModelTime delay;
        double value;
        std::uint64_t rank;
    };
    struct RangeRows {
        NodeId rangeSize = 0;
        std::uint32_t ranges = 0;
        // Source u's deliveries into range r are [offsets[u * (ranges + 1) + r], the next offset), within
        // the place of u's row in the CSR.
        std::vector<std::uint64_t> offsets;
        // Only the places of deliveries are written; those of synapses fanOut skips stay unset.
        std::vector<RangeDelivery, Platform::DefaultInitAllocator<RangeDelivery>> deliveries;
        // Per source: its deliveries per spike; the smallest delay among them (the largest ModelTime
        // when none); the largest delay of a synapse fanOut reaches, whose sum with a spike time
        // overflowing makes fanOut throw (0 when none).
        std::vector<std::uint64_t> scheduled;
        std::vector<ModelTime> earliest;
        std::vector<ModelTime> latest;
    };
    // Built lazily like the CSR, and kept until the next change of the graph or of the ranges.
    const RangeRows& rangeRows(NodeId rangeSize, std::uint32_t ranges) const;
    // The same in steps, so that its rows can be filled on several threads: whether they are current
    // for these ranges; else lay them out, then fill every source's row once, each span of sources by
    // one thread at a time, and only then read them.
    bool rangeRowsCurrent(NodeId rangeSize, std::uint32_t ranges) const;
    void layOutRangeRows(NodeId rangeSize, std::uint32_t ranges) const;
    void fillRangeRows(NodeId firstSource, NodeId endSource) const;
    // The CSR in steps too, spans of the edges counted and then placed on several threads: whether
    // it is current; else lay it out for up to `parts` spans (the count it settles on is returned),
    // count every span once, sum, place every span once and finish, each step after the last has ended
    // on every span. The index equals the one any query builds lazily.
    bool csrCurrent() const { return !csrStale_; }
    std::size_t layOutCsr(std::size_t parts) const;
    void countCsr(std::size_t part) const;
    void sumCsr() const;
    void placeCsr(std::size_t part) const;
    void finishCsr() const;

    Blob saveCheckpoint() const;
    // The same bytes appended to `bytes`, and their count.
    void appendCheckpoint(Blob& bytes) const;
    // Moves on with every change to what the checkpoint holds, and never comes back to an earlier value
    // for this object: equal revisions of one graph mean equal checkpoint bytes. A copy carries it.
    std::uint64_t revision() const { return revision_; }
    std::size_t checkpointBytes() const;
    // Reads a blob starting at the cursor's position that must end exactly at the span's end. Refuses
    // another node count, flag bytes other than 0 and 1, synapses that fail validation and malformed
    // groups.
    bool loadCheckpoint(BlobCursor cursor);

private:
    // How many synapses ahead a fan-out asks the cache for a synapse and its gain: a large network's
    // synapses come from memory, and eight ahead left the fan-out of 40,000 cells waiting for them.
    static constexpr std::size_t kFanOutPrefetchAhead = 16;

    // Calls deliver(event) for every delivery fanOut makes, in its order, and returns their count;
    // beforeThrow() runs before a delivery time's overflow throws.
    template <typename Deliver, typename BeforeThrow>
    std::uint64_t forEachDelivery(NodeId source, ModelTime spikeTime, Deliver&& deliver,
                                  BeforeThrow&& beforeThrow) const {
        const std::span<const EdgeId> row = outgoingEdges(source);
        JorvEvent event;
        event.kind = EventKind::kSynapticDelivery;
        event.source = source;
        std::uint64_t scheduled = 0;
        // No table means every gain is 1.0.
        const double* const gains = gainOf_.empty() ? nullptr : gainOf_.data();
        for (std::size_t i = 0; i < row.size(); ++i) {
            // A row's synapses lie wherever their EdgeIds put them, seldom in cache: each spike reads
            // another row.
            if (i + kFanOutPrefetchAhead < row.size()) {
                __builtin_prefetch(&synapses_[row[i + kFanOutPrefetchAhead]]);
                if (gains != nullptr) {
                    __builtin_prefetch(&gains[row[i + kFanOutPrefetchAhead]]);
                }
            }
            const EdgeId edge = row[i];
            const Synapse& s = synapses_[edge];
            if (!s.enabled || !(s.inhibitory ? inhibitoryEnabled_ : excitatoryEnabled_)) {
                continue;
            }
            if (__builtin_add_overflow(spikeTime, s.delay, &event.time)) {
                beforeThrow();
                throw TimeOverflow(kTimeOverflowMessage);
            }
            const double gain = gains != nullptr ? gains[edge] : 1.0;
            // A NaN gain is not 0 and still delivers.
            if (gain == 0.0) {
                continue;
            }
            const double magnitude = static_cast<double>(s.weight);
            event.handle = 0;
            event.target = s.target;
            event.edge = edge;
            event.value = (s.inhibitory ? -magnitude : magnitude) * gain;
            ++scheduled;
            deliver(event);
        }
        return scheduled;
    }

    struct Csr {
        std::vector<std::uint64_t> offsets;
        // Left unset when sized, since placing the edges writes every one: zeroing them first, on one
        // thread, cost a large graph about as much as placing them.
        std::vector<EdgeId, Platform::DefaultInitAllocator<EdgeId>> ids;
    };

    // Parts of loadCheckpoint, filling a fresh graph.
    bool readSynapseRecords(BlobCursor& cursor, std::size_t count);
    bool readGroupSection(BlobCursor& cursor);
    void checkEdge(EdgeId edge) const;
    void rebuildCsr() const;
    template <typename Visit>
    void forEachCsrEdge(std::size_t part, Visit visit) const;
    void markStale();
    // Appends `group` (members already checked) and folds its gain into its members' gains.
    void installGroup(EdgeGroup group);
    // Brings the per-synapse group index up to date with the groups; refreshGain needs it current.
    void indexGroups();
    // Gives gainOf_ its entry per synapse, every one 1.0, if it has none yet.
    void fillGains();
    void refreshGain(EdgeId edge);

    std::uint64_t nodeCount_;
    std::uint64_t revision_ = 0;
    std::optional<ModelTime> declaredMinDelay_;
    std::vector<Synapse> synapses_;
    std::vector<std::uint8_t> live_;
    std::uint64_t liveCount_ = 0;
    bool excitatoryEnabled_ = true;
    bool inhibitoryEnabled_ = true;
    std::vector<EdgeGroup> groups_;
    // Per EdgeId: ids of the groups holding it, in the order they were added (ascending), as ranges
    // [groupOffsets_[e], groupOffsets_[e + 1]) of groupIds_. Built only once a gain changes: most
    // graphs never change one, and one list per synapse would cost an allocation per synapse.
    std::vector<std::uint64_t> groupOffsets_;
    std::vector<std::uint32_t> groupIds_;
    bool groupIndexStale_ = true;
    std::map<std::string, std::uint32_t, std::less<>> groupByName_;
    // Per EdgeId: edgeGain, kept current so fan-out reads one value per synapse. Empty while every
    // gain is 1.0, as in most graphs, which then never fill a table of the synapses' size.
    std::vector<double> gainOf_;

    // What takeWeightChanges hands out: a mark per node beside the list of marked nodes.
    bool allWeightsChanged_ = true;
    std::vector<std::uint8_t> weightChangedMark_;
    std::vector<NodeId> weightChanged_;

    mutable Csr outgoing_;
    mutable Csr incoming_;
    mutable bool csrStale_ = true;
    // A CSR being built: per span, its count of edges from and into each node, which the sum turns into
    // where the span's next edge of each node goes.
    struct CsrBuild {
        std::size_t parts = 0;
        std::vector<std::uint64_t> fromCounts;  // span p's row is [p * (nodes + 1), (p + 1) * (nodes + 1))
        std::vector<std::uint64_t> intoCounts;
        Csr out;
        Csr in;
    };
    mutable CsrBuild csrBuild_;
    mutable RangeRows rangeRows_;
    // The revision rangeRows_ was built for, or none.
    mutable std::optional<std::uint64_t> rangeRowsRevision_;
    mutable std::optional<ModelTime> smallestDelay_;
    mutable bool smallestDelayStale_ = true;
};

}  // namespace Trelvik::Core::Jorv
