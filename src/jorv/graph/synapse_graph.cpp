/*
 * Stores a network's synapses by EdgeId and derives from them, when asked, the rows by source and
 * by target, the smallest delay, the gain of each edge from its groups, and the rows split by
 * target range. Adding synapses marks the derived data stale, and the next reader rebuilds what it
 * needs, even through a const method. The revision number rises with changes, and the range rows
 * are reused only while it stands still. Loading builds a second graph from the blob and moves it
 * in once the blob has been read to its end.
 */
#include "jorv/graph/synapse_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/base/padded_record.hpp"
#include "jorv/graph/synapse_graph_format.hpp"

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::uint64_t kEdgeIdLimit = std::numeric_limits<std::uint64_t>::max();

bool gainInRange(double gain) {
    return std::isfinite(gain) && gain >= 0.0 && gain <= 1.0;
}

using SynapseRecord = PaddedRecord<kSynapseRecordBytes>;

// Fields are packed without alignment gaps: the 8-byte delay at 20 ends with byte 27, the sign
// flag is byte 28 and the 4-byte learning kind starts at 29. readSynapseRecord repeats these
// offsets, so both must change together, and a change makes saved blobs unreadable.
void appendSynapseRecord(Blob& bytes, const Synapse& s, bool live) {
    appendPadded<kSynapseRecordBytes>(bytes, [&](SynapseRecord& record) {
        record.put<0>(s.source);
        record.put<8>(s.target);
        record.put<16>(s.weight);
        record.put<20>(s.delay);
        record.put<28>(static_cast<std::uint8_t>(s.inhibitory));
        record.put<29>(s.learningKind);
        record.put<33>(s.learningReserved);
        record.put<41>(s.lastLearningUpdate);
        record.put<49>(static_cast<std::uint8_t>(s.enabled));
        record.put<50>(s.auxIndex);
        record.put<54>(s.auxEdge);
        record.put<62>(static_cast<std::uint8_t>(live));
    });
}

// Only 0 and 1 are accepted, the two values that saving writes, so a loaded flag saves back to the
// same byte.
bool readFlag(std::uint8_t byte, bool& out) {
    if (byte > 1) {
        return false;
    }
    out = byte == 1;
    return true;
}

bool readSynapseRecord(BlobCursor& cursor, Synapse& s, bool& live) {
    SynapseRecord record;
    if (!readPadded(cursor, record)) {
        return false;
    }
    s.source = record.get<0, NodeId>();
    s.target = record.get<8, NodeId>();
    s.weight = record.get<16, float>();
    s.delay = record.get<20, ModelTime>();
    s.learningKind = record.get<29, std::uint32_t>();
    s.learningReserved = record.get<33, std::uint64_t>();
    s.lastLearningUpdate = record.get<41, ModelTime>();
    s.auxIndex = record.get<50, std::uint32_t>();
    s.auxEdge = record.get<54, std::uint64_t>();
    return readFlag(record.get<28, std::uint8_t>(), s.inhibitory) &&
           readFlag(record.get<49, std::uint8_t>(), s.enabled) &&
           readFlag(record.get<62, std::uint8_t>(), live);
}

// The group's id is not written: readGroupSection gives it back from the record's position, so
// groups must be saved in id order.
void appendGroupRecord(Blob& bytes, const EdgeGroup& group) {
    appendWord(bytes, static_cast<std::uint64_t>(group.name.size()));
    bytes.insert(bytes.end(), group.name.begin(), group.name.end());
    appendWord(bytes, group.gain);
    appendVector(bytes, group.members);
}

// A group record whose members are ascending, distinct and below `synapseCount`; the name's uniqueness
// is the caller's check.
bool readGroupRecord(BlobCursor& cursor, std::uint64_t synapseCount, EdgeGroup& group) {
    std::uint64_t nameLength = 0;
    if (!readWord(cursor, nameLength) || nameLength == 0 || nameLength > cursor.remaining()) {
        return false;
    }
    std::span<const std::uint8_t> name;
    cursor.readBytes(static_cast<std::size_t>(nameLength), name);
    group.name.assign(name.begin(), name.end());
    if (!readWord(cursor, group.gain) || !gainInRange(group.gain)) {
        return false;
    }
    // readVector bounds the member count by the bytes left before it reserves anything.
    if (!readVector(cursor, group.members) || group.members.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        if (group.members[i] >= synapseCount || (i > 0 && group.members[i] <= group.members[i - 1])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The declared minimum is checked first because validateSynapse compares delays with it. Each
// synapse gets its place in the vector as its EdgeId and starts live.
SynapseGraph::SynapseGraph(std::uint64_t nodeCount, std::vector<Synapse> synapses,
                           std::optional<ModelTime> declaredMinDelay)
    : nodeCount_(nodeCount), declaredMinDelay_(declaredMinDelay) {
    if (declaredMinDelay_ && *declaredMinDelay_ <= 0) {
        throw InvalidSynapse("network min_delay must be positive");
    }
    for (const Synapse& s : synapses) {
        validateSynapse(s, nodeCount_, declaredMinDelay_);
    }
    synapses_ = std::move(synapses);
    live_.assign(synapses_.size(), 1);
    liveCount_ = synapses_.size();
}

// The checks come before the first change, so a refused batch leaves the graph as it was. New ids
// run on from the present size: with 10 synapses held, a batch of 3 becomes edges 10, 11 and 12,
// and 10 is returned.
EdgeId SynapseGraph::addSynapses(std::span<const Synapse> synapses) {
    for (const Synapse& s : synapses) {
        validateSynapse(s, nodeCount_, declaredMinDelay_);
    }
    const EdgeId first = synapses_.size();
    // Comparing with the room left avoids a sum that could wrap around.
    if (synapses.size() >= kEdgeIdLimit - first) {
        throw InvalidSynapse("JORV synapse EdgeId space exhausted");
    }
    synapses_.insert(synapses_.end(), synapses.begin(), synapses.end());
    ++revision_;
    live_.resize(synapses_.size(), 1);
    // An empty gainOf_ stands for a gain of 1 on each edge. Once filled it must match synapses_ in
    // length, and new edges belong to no group yet, hence 1.
    if (!gainOf_.empty()) {
        gainOf_.resize(synapses_.size(), 1.0);
    }
    liveCount_ += synapses.size();
    markStale();
    // The group index has one offset per synapse plus one, so it no longer fits even though no
    // group has changed.
    groupIndexStale_ = true;
    return first;
}

std::uint32_t SynapseGraph::addEdgeGroup(std::string name, std::vector<EdgeId> members) {
    if (name.empty()) {
        throw InvalidSynapse("edge group name must not be empty");
    }
    if (members.empty()) {
        throw InvalidSynapse("edge group must contain at least one synapse");
    }
    if (groupByName_.contains(name)) {
        throw InvalidSynapse("edge group name must be unique");
    }
    if (!std::is_sorted(members.begin(), members.end())) {
        std::sort(members.begin(), members.end());
    }
    // Looking at neighbours finds duplicates only because the members are sorted: {4, 2, 4} has
    // become {2, 4, 4}. Loading demands the same ascending order from a saved group.
    if (std::adjacent_find(members.begin(), members.end()) != members.end()) {
        throw InvalidSynapse("edge group must not contain duplicate synapses");
    }
    for (const EdgeId edge : members) {
        if (edge >= synapses_.size() || live_[edge] == 0) {
            throw InvalidSynapse("edge group target must be a live synapse");
        }
    }
    if (groups_.size() >= kMaxEdgeGroupCount) {
        throw InvalidSynapse("edge group id space exhausted");
    }
    // The id is the group's position in groups_, and that is how setEdgeGroupGain and refreshGain
    // look it up. Starting at gain 1 leaves the members' products unchanged.
    const auto id = static_cast<std::uint32_t>(groups_.size());
    installGroup(EdgeGroup{id, std::move(name), std::move(members), 1.0});
    return id;
}

void SynapseGraph::setEdgeGroupGain(std::uint32_t id, double gain) {
    if (!gainInRange(gain)) {
        throw InvalidSynapse("edge group gain must be finite and in [0, 1]");
    }
    if (id >= groups_.size()) {
        throw SynapseRoutingViolation("JORV edge group id is out of range");
    }
    // Each member's gain is multiplied out again from all its groups, because an old gain of 0
    // could not be divided out. An edge in groups with gains 0.5 and 0 has 0; raising the second
    // to 0.8 gives 0.4. The new gain must be stored, the index current and gainOf_ filled before
    // refreshGain runs.
    groups_[id].gain = gain;
    ++revision_;
    indexGroups();
    fillGains();
    for (const EdgeId edge : groups_[id].members) {
        refreshGain(edge);
    }
}

void SynapseGraph::setNamedEdgeGroupGain(std::string_view name, double gain) {
    setEdgeGroupGain(findEdgeGroup(name).id, gain);
}

void SynapseGraph::setWeightMagnitude(EdgeId edge, float weight) {
    if (!std::isfinite(weight) || weight < 0.0f) {
        throw InvalidSynapse("synapse weight magnitude must be finite and >= 0");
    }
    checkEdge(edge);
    synapses_[edge].weight = weight;
    ++revision_;
    // While the whole graph counts as changed, a single target adds nothing. The marks may also
    // lack their size until then: takeWeightChanges gives them one entry per node when it clears
    // the flag.
    if (allWeightsChanged_) {
        return;
    }
    const NodeId target = synapses_[edge].target;
    // The mark keeps a target in the list once, however many of its incoming weights change.
    if (weightChangedMark_[target] == 0) {
        weightChangedMark_[target] = 1;
        weightChanged_.push_back(target);
    }
}

// Reports the changes since the last call and forgets them. A change of the whole graph takes
// precedence and comes with an empty target list; otherwise the targets are distinct and
// ascending.
SynapseGraph::WeightChanges SynapseGraph::takeWeightChanges() {
    WeightChanges changes;
    if (allWeightsChanged_) {
        allWeightsChanged_ = false;
        weightChangedMark_.assign(nodeCount_, 0);
        weightChanged_.clear();
        changes.all = true;
        return changes;
    }
    // Clearing just the listed marks costs as much as there were changes, not as much as there are
    // nodes.
    for (const NodeId target : weightChanged_) {
        weightChangedMark_[target] = 0;
    }
    changes.targets = std::move(weightChanged_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    weightChanged_.clear();
    std::sort(changes.targets.begin(), changes.targets.end());
    return changes;
}

const Synapse& SynapseGraph::synapse(EdgeId edge) const {
    checkEdge(edge);
    return synapses_[edge];
}

bool SynapseGraph::isLive(EdgeId edge) const {
    checkEdge(edge);
    return live_[edge] == 1;
}

SynapseLearningState SynapseGraph::learningState(EdgeId edge) {
    checkEdge(edge);
    // The caller writes through the references.
    ++revision_;
    Synapse& s = synapses_[edge];
    // The references point into synapses_, so they must not be kept across addSynapses or
    // loadCheckpoint, which can replace that storage.
    return {s.learningReserved, s.lastLearningUpdate};
}

const EdgeGroup& SynapseGraph::findEdgeGroup(std::string_view name) const {
    const auto found = groupByName_.find(name);
    if (found == groupByName_.end()) {
        throw SynapseRoutingViolation("JORV edge group name is unknown");
    }
    return groups_[found->second];
}

std::span<const EdgeId> SynapseGraph::outgoingEdges(NodeId source) const {
    if (source >= nodeCount_) {
        throw SynapseRoutingViolation("JORV source NodeId is out of range");
    }
    rebuildCsr();
    // With offsets {0, 2, 2, 5}, source 1 gets an empty span and source 2 gets ids 2 to 4. The
    // span views the cached index and lasts only until that is rebuilt.
    const auto begin = outgoing_.offsets[source];
    return std::span<const EdgeId>(outgoing_.ids).subspan(begin, outgoing_.offsets[source + 1] - begin);
}

std::span<const EdgeId> SynapseGraph::incomingEdges(NodeId target) const {
    if (target >= nodeCount_) {
        throw SynapseRoutingViolation("JORV destination NodeId is out of range");
    }
    rebuildCsr();
    const auto begin = incoming_.offsets[target];
    return std::span<const EdgeId>(incoming_.ids).subspan(begin, incoming_.offsets[target + 1] - begin);
}

std::span<const EdgeId> SynapseGraph::outgoingEdgeIds() const {
    rebuildCsr();
    return outgoing_.ids;
}

std::span<const std::uint64_t> SynapseGraph::outgoingOffsets() const {
    rebuildCsr();
    return outgoing_.offsets;
}

void SynapseGraph::buildCaches() const {
    rebuildCsr();
    // Called for its side effect of filling smallestDelay_; with a declared minimum there is
    // nothing to fill. Afterwards the row readers and dMin change no cache until the graph itself
    // changes.
    static_cast<void>(dMin());
}

const SynapseGraph::RangeRows& SynapseGraph::rangeRows(NodeId rangeSize, std::uint32_t ranges) const {
    if (!rangeRowsCurrent(rangeSize, ranges)) {
        layOutRangeRows(rangeSize, ranges);
        fillRangeRows(0, nodeCount_);
    }
    return rangeRows_;
}

bool SynapseGraph::rangeRowsCurrent(NodeId rangeSize, std::uint32_t ranges) const {
    // layOutRangeRows stores both sizes raised to at least 1, so the request must be raised the
    // same way; otherwise asking for 0 ranges would never match the stored 1.
    return rangeRowsRevision_ == revision_ && !csrStale_ && rangeRows_.rangeSize == std::max<NodeId>(rangeSize, 1) &&
           rangeRows_.ranges == std::max<std::uint32_t>(ranges, 1);
}

void SynapseGraph::layOutRangeRows(NodeId rangeSize, std::uint32_t ranges) const {
    rebuildCsr();
    RangeRows& rows = rangeRows_;
    rows.rangeSize = std::max<NodeId>(rangeSize, 1);
    rows.ranges = std::max<std::uint32_t>(ranges, 1);
    rows.offsets.assign(nodeCount_ * (std::uint64_t{rows.ranges} + 1), 0);
    // Each source's deliveries start where its outgoing row starts, so there is room for one per
    // outgoing edge. A source that delivers along fewer edges leaves the end of its stretch
    // unused.
    rows.deliveries.resize(outgoing_.ids.size());
    rows.scheduled.assign(nodeCount_, 0);
    // A source that schedules nothing keeps this maximum, so it never lowers a minimum taken over
    // several sources.
    rows.earliest.assign(nodeCount_, std::numeric_limits<ModelTime>::max());
    rows.latest.assign(nodeCount_, 0);
    // The rows count as current from here on, before they are filled, so fillRangeRows must cover
    // all sources before anyone reads them.
    rangeRowsRevision_ = revision_;
}

void SynapseGraph::fillRangeRows(NodeId firstSource, NodeId endSource) const {
    RangeRows& rows = rangeRows_;
    // The last range also takes the targets beyond its nominal end. With rangeSize 10 and 3 ranges
    // it starts at 20: target 19 falls in range 1, while 20 and 57 both fall in range 2, where
    // plain division would give 5 for 57.
    const NodeId lastStart = (rows.ranges - 1) * rows.rangeSize;
    const auto rangeOf = [&](NodeId target) {
        return target >= lastStart ? rows.ranges - 1 : static_cast<std::uint32_t>(target / rows.rangeSize);
    };
    std::vector<RangeDelivery> row;
    for (NodeId source = firstSource; source < endSource; ++source) {
        row.clear();
        // The same walk as fanOut's, at spike time 0: a delivery's time is the spike's plus its delay.
        forEachDelivery(
            source, 0,
            [&](const JorvEvent& event) { row.push_back({event.target, event.edge, event.time, event.value, row.size()}); },
            [] {});
        const std::uint64_t rowStart = outgoing_.offsets[source];
        // The latest delay covers each enabled synapse whose sign is switched on, whether or not
        // the walk gave a delivery for it; the earliest is taken from the deliveries alone.
        for (std::uint64_t k = rowStart; k < outgoing_.offsets[source + 1]; ++k) {
            const Synapse& s = synapses_[outgoing_.ids[k]];
            if (s.enabled && (s.inhibitory ? inhibitoryEnabled_ : excitatoryEnabled_)) {
                rows.latest[source] = std::max(rows.latest[source], s.delay);
            }
        }
        rows.scheduled[source] = row.size();
        for (const RangeDelivery& d : row) {
            rows.earliest[source] = std::min(rows.earliest[source], d.delay);
        }
        // Counted out by range, each range's deliveries kept in rank order.
        std::uint64_t* const offsets = &rows.offsets[source * (std::uint64_t{rows.ranges} + 1)];
        // A counting sort. For rowStart 100 and deliveries in ranges 0, 2, 0, the counts {0, 2, 0,
        // 1} sum to the starts {100, 102, 102, 103}. Placing the deliveries turns these into {102,
        // 102, 103, 103}, and shifting them up by one brings the starts back.
        std::fill(offsets, offsets + rows.ranges + 1, 0);
        for (const RangeDelivery& d : row) {
            ++offsets[rangeOf(d.target) + 1];
        }
        offsets[0] = rowStart;
        for (std::uint32_t r = 0; r < rows.ranges; ++r) {
            offsets[r + 1] += offsets[r];
        }
        // offsets[r] serves as range r's next place while the row is placed, and ends as range r + 1's start.
        for (const RangeDelivery& d : row) {
            rows.deliveries[offsets[rangeOf(d.target)]++] = d;
        }
        // Runs from the top down, so each entry is read before it is overwritten.
        for (std::uint32_t r = rows.ranges; r > 0; --r) {
            offsets[r] = offsets[r - 1];
        }
        offsets[0] = rowStart;
    }
}

std::optional<ModelTime> SynapseGraph::dMin() const {
    // No synapse can have a smaller delay than the declared minimum, since validateSynapse refuses
    // it, so the synapses need no scan. Without one, the result is the smallest live delay,
    // disabled synapses included, or nothing when no synapse is live.
    if (declaredMinDelay_) {
        return declaredMinDelay_;
    }
    if (smallestDelayStale_) {
        smallestDelay_.reset();
        for (std::size_t e = 0; e < synapses_.size(); ++e) {
            if (live_[e] == 1 && (!smallestDelay_ || synapses_[e].delay < *smallestDelay_)) {
                smallestDelay_ = synapses_[e].delay;
            }
        }
        smallestDelayStale_ = false;
    }
    return smallestDelay_;
}

std::uint64_t SynapseGraph::fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink, std::uint64_t cause,
                                   const ScheduledCallback& onScheduled) const {
    // The callback needs each event with the handle the sink gave it, so the events are inserted
    // one by one.
    if (onScheduled) {
        return forEachDelivery(
            source, spikeTime,
            [&](JorvEvent& event) {
                event.handle = sink.insert(event);
                onScheduled(event, cause);
            },
            [] {});
    }
    // Without a callback the spike's events go to the sink at once, each of them as insert would. The
    // scratch is the calling thread's own: fan-outs of one graph may run on several threads at once.
    thread_local std::vector<JorvEvent> batch;
    // The vector outlives the call to reuse its storage, and so still holds the events of this
    // thread's previous spike.
    batch.clear();
    const std::uint64_t scheduled = forEachDelivery(
        source, spikeTime, [&](const JorvEvent& event) { batch.push_back(event); },
        [&] { sink.insertAll(batch); });
    sink.insertAll(batch);
    return scheduled;
}

Blob SynapseGraph::saveCheckpoint() const {
    Blob bytes;
    appendCheckpoint(bytes);
    return bytes;
}

std::size_t SynapseGraph::checkpointBytes() const {
    std::size_t groups = 0;
    for (const EdgeGroup& group : groups_) {
        // The three words are the name length, the gain and the member count: a group with a
        // 5-letter name and 3 members takes 24 + 5 + 24 = 53 bytes. The 2 * 8 below are the
        // section tag and the group count.
        groups += 3 * 8 + group.name.size() + 8 * group.members.size();
    }
    return kSynapseGraphHeaderBytes + kSynapseRecordBytes * synapses_.size() + 2 * 8 + groups;
}

void SynapseGraph::appendCheckpoint(Blob& bytes) const {
    bytes.reserve(bytes.size() + checkpointBytes());
    appendMagic(bytes, kSynapseGraphMagic);
    appendWord(bytes, nodeCount_);
    appendByte(bytes, declaredMinDelay_ ? 1 : 0);
    // The word is written even without a declared minimum, as 0, so the header keeps one length;
    // the byte before it tells the two cases apart.
    appendWord(bytes, declaredMinDelay_.value_or(0));
    appendByte(bytes, excitatoryEnabled_ ? 1 : 0);
    appendByte(bytes, inhibitoryEnabled_ ? 1 : 0);
    appendWord(bytes, static_cast<std::uint64_t>(synapses_.size()));
    // Synapses that are not live are written too, since a record's position is its EdgeId and
    // group members refer to it.
    for (std::size_t e = 0; e < synapses_.size(); ++e) {
        appendSynapseRecord(bytes, synapses_[e], live_[e] == 1);
    }
    appendWord(bytes, kEdgeGroupSectionTag);
    appendVector(bytes, groups_, appendGroupRecord);
}

bool SynapseGraph::loadCheckpoint(BlobCursor cursor) {
    std::uint64_t nodeCount = 0;
    std::uint8_t hasMinDelay = 0;
    ModelTime minDelay = 0;
    std::uint8_t excitatory = 0;
    std::uint8_t inhibitory = 0;
    std::uint64_t synapseCount = 0;
    if (!readMagic(cursor, kSynapseGraphMagic) || !readWord(cursor, nodeCount) ||
        !readByte(cursor, hasMinDelay) || !readWord(cursor, minDelay) || !readByte(cursor, excitatory) ||
        !readByte(cursor, inhibitory) || !readWord(cursor, synapseCount)) {
        return false;
    }
    // The node count must match this graph's, whereas the declared minimum is taken from the blob.
    // Bounding the synapse count by the bytes left keeps a false count from causing a huge
    // allocation.
    if (nodeCount != nodeCount_ || hasMinDelay > 1 || (hasMinDelay == 1 && minDelay <= 0) ||
        synapseCount > cursor.remaining() / kSynapseRecordBytes) {
        return false;
    }
    const std::optional<ModelTime> declared = hasMinDelay == 1 ? std::optional(minDelay) : std::nullopt;
    SynapseGraph fresh(nodeCount_, {}, declared);
    fresh.excitatoryEnabled_ = excitatory != 0;
    fresh.inhibitoryEnabled_ = inhibitory != 0;
    if (!fresh.readSynapseRecords(cursor, static_cast<std::size_t>(synapseCount))) {
        return false;
    }
    // Blobs written before edge groups existed end after the synapses.
    if (!cursor.atEnd() && !fresh.readGroupSection(cursor)) {
        return false;
    }
    if (!cursor.atEnd()) {
        return false;
    }
    // The move replaces revision_ with the new graph's own number, which may equal one already
    // handed out. Going one past the old number lets whoever remembers that one notice the change.
    const std::uint64_t revision = revision_ + 1;
    *this = std::move(fresh);
    revision_ = revision;
    return true;
}

// Expects an empty graph: liveCount_ is added to, not reset. A failure leaves the records half
// read, which is harmless to the caller's graph because loadCheckpoint then drops the new one.
bool SynapseGraph::readSynapseRecords(BlobCursor& cursor, std::size_t count) {
    synapses_.resize(count);
    live_.resize(count);
    for (std::size_t e = 0; e < count; ++e) {
        bool live = false;
        if (!readSynapseRecord(cursor, synapses_[e], live)) {
            return false;
        }
        try {
            validateSynapse(synapses_[e], nodeCount_, declaredMinDelay_);
        } catch (const InvalidSynapse&) {
            return false;
        }
        live_[e] = live ? 1 : 0;
        liveCount_ += live ? 1 : 0;
    }
    return true;
}

// Must follow readSynapseRecords, since members are checked against the synapse count and
// installGroup may size the gains by it. The name is checked beforehand because emplace would
// silently keep the earlier group's id.
bool SynapseGraph::readGroupSection(BlobCursor& cursor) {
    std::uint64_t tag = 0;
    std::uint64_t groupCount = 0;
    if (!readWord(cursor, tag) || tag != kEdgeGroupSectionTag || !readWord(cursor, groupCount) ||
        groupCount > kMaxEdgeGroupCount) {
        return false;
    }
    for (std::uint64_t g = 0; g < groupCount; ++g) {
        EdgeGroup group;
        if (!readGroupRecord(cursor, synapses_.size(), group) || groupByName_.contains(group.name)) {
            return false;
        }
        group.id = static_cast<std::uint32_t>(g);
        installGroup(std::move(group));
    }
    return true;
}

void SynapseGraph::checkEdge(EdgeId edge) const {
    if (edge >= synapses_.size()) {
        throw SynapseRoutingViolation("JORV synapse EdgeId is out of range");
    }
}

void SynapseGraph::rebuildCsr() const {
    if (!csrStale_) {
        return;
    }
    // The steps depend on this order: each part is counted before sumCsr, and each is placed after
    // it. Within a step, parts write to separate counts and separate places, so their order does
    // not matter.
    layOutCsr(1);
    countCsr(0);
    sumCsr();
    placeCsr(0);
    finishCsr();
}

std::size_t SynapseGraph::layOutCsr(std::size_t parts) const {
    // Row offsets need node count + 1 entries; the largest count would wrap that size to 0.
    if (nodeCount_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::length_error("JORV node count is too large for the synapse index");
    }
    // No more spans than the edges fill with rows of counts, so the counts never outgrow the index.
    const std::uint64_t rows = nodeCount_ + 1;
    // With 99 nodes a part needs 100 rows of counts, so 1000 synapses allow at most 10 parts and
    // 50 synapses allow just one.
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::uint64_t>(synapses_.size() / rows, 1));
    CsrBuild& build = csrBuild_;
    build.parts = parts;
    build.fromCounts.assign(parts * rows, 0);
    build.intoCounts.assign(parts * rows, 0);
    build.out.offsets.assign(rows, 0);
    // liveCount_ must equal the number of set live_ flags, or placeCsr would write past the end or
    // leave entries unfilled.
    build.out.ids.resize(liveCount_);
    build.in.offsets.assign(rows, 0);
    build.in.ids.resize(liveCount_);
    return parts;
}

// Calls visit(e, its span's count or place of e's source, of its target) for every live edge of the
// span, in ascending order.
template <typename Visit>
void SynapseGraph::forEachCsrEdge(std::size_t part, Visit visit) const {
    CsrBuild& build = csrBuild_;
    std::uint64_t* const from = &build.fromCounts[part * (nodeCount_ + 1)];
    std::uint64_t* const into = &build.intoCounts[part * (nodeCount_ + 1)];
    // Each span ends where the next begins: 10 edges in 3 parts give 0 to 2, 3 to 5 and 6 to 9.
    const std::size_t end = synapses_.size() * (part + 1) / build.parts;
    for (std::size_t e = synapses_.size() * part / build.parts; e < end; ++e) {
        if (live_[e] == 1) {
            visit(e, from[synapses_[e].source], into[synapses_[e].target]);
        }
    }
}

void SynapseGraph::countCsr(std::size_t part) const {
    forEachCsrEdge(part, [](EdgeId, std::uint64_t& from, std::uint64_t& into) {
        ++from;
        ++into;
    });
}

// Each node's row begins after every earlier node's edges, and within it span p's edges after those
// of the spans before, so the rows keep ascending EdgeId order.
void SynapseGraph::sumCsr() const {
    CsrBuild& build = csrBuild_;
    const std::uint64_t rows = nodeCount_ + 1;
    const auto sum = [&](std::vector<std::uint64_t>& counts, Csr& csr) {
        std::uint64_t placed = 0;
        for (NodeId u = 0; u < nodeCount_; ++u) {
            csr.offsets[u] = placed;
            for (std::size_t p = 0; p < build.parts; ++p) {
                const std::uint64_t count = counts[p * rows + u];
                // The count gives way to the span's first place. If two spans count 2 and 1 edges
                // for node 0, and 0 and 3 for node 1, the places are 0 and 2, then 3 and 3, and
                // the offsets are {0, 3, 6}.
                counts[p * rows + u] = placed;
                placed += count;
            }
        }
        csr.offsets[nodeCount_] = placed;
    };
    sum(build.fromCounts, build.out);
    sum(build.intoCounts, build.in);
}

// Uses up the places left by sumCsr, so it can run once per part and build. It walks the same
// edges as countCsr, which is why each row is filled exactly.
void SynapseGraph::placeCsr(std::size_t part) const {
    forEachCsrEdge(part, [&](EdgeId e, std::uint64_t& from, std::uint64_t& into) {
        csrBuild_.out.ids[from++] = e;
        csrBuild_.in.ids[into++] = e;
    });
}

void SynapseGraph::finishCsr() const {
    CsrBuild& build = csrBuild_;
    outgoing_ = std::move(build.out);
    incoming_ = std::move(build.in);
    // Releases the counts, which are of no use once the rows are placed.
    build = CsrBuild{};
    csrStale_ = false;
}

// Leaves the revision and the group index alone; the caller sees to those.
void SynapseGraph::markStale() {
    allWeightsChanged_ = true;
    csrStale_ = true;
    smallestDelayStale_ = true;
}

// The id must equal the present group count and the name must be new; both callers ensure it.
void SynapseGraph::installGroup(EdgeGroup group) {
    const std::uint32_t id = group.id;
    groupByName_.emplace(group.name, id);
    groups_.push_back(std::move(group));
    ++revision_;
    groupIndexStale_ = true;
    // The new group has the largest id, so this is the product refreshGain forms, in its order. A gain
    // of 1 leaves every product as it is.
    const double gain = groups_.back().gain;
    if (gain == 1.0) {
        return;
    }
    fillGains();
    for (const EdgeId edge : groups_.back().members) {
        gainOf_[edge] *= gain;
    }
}

void SynapseGraph::indexGroups() {
    if (!groupIndexStale_) {
        return;
    }
    // Counting under edge + 1 makes the running sum yield each edge's start. For 3 synapses with
    // group 0 on {1, 2} and group 1 on {2}, the offsets are {0, 0, 1, 3} and the ids {0, 0, 1}.
    // Walking the groups in order keeps each edge's ids ascending.
    std::vector<std::uint64_t> offsets(synapses_.size() + 1, 0);
    for (const EdgeGroup& group : groups_) {
        for (const EdgeId edge : group.members) {
            ++offsets[edge + 1];
        }
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    std::vector<std::uint32_t> ids(offsets.back());
    std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
    for (const EdgeGroup& group : groups_) {
        for (const EdgeId edge : group.members) {
            ids[next[edge]++] = group.id;
        }
    }
    groupOffsets_ = std::move(offsets);
    groupIds_ = std::move(ids);
    groupIndexStale_ = false;
}

void SynapseGraph::fillGains() {
    if (gainOf_.empty()) {
        // Filling with 1 is right because a group with another gain has its members' entries
        // updated straight after this call.
        gainOf_.assign(synapses_.size(), 1.0);
    }
}

void SynapseGraph::refreshGain(EdgeId edge) {
    // Multiplies in ascending group id, since the order of floating-point products can change the
    // last bits. An edge in no group gets 1.
    double gain = 1.0;
    for (std::uint64_t i = groupOffsets_[edge]; i < groupOffsets_[edge + 1]; ++i) {
        gain *= groups_[groupIds_[i]].gain;
    }
    gainOf_[edge] = gain;
}

}  // namespace Trelvik::Core::Jorv
