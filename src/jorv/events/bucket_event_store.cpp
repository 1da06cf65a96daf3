#include "jorv/events/bucket_event_store.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "jorv/base/blob_writer.hpp"
#include "jorv/events/event_store_format.hpp"
#include "jorv/events/jorv_event_record.hpp"
#include "jorv/events/radix_sort.hpp"

namespace Trelvik::Core::Jorv {
namespace {

constexpr const char* kSequenceExhausted = "JORV event sequence reservation exhausted";

// Cancelled events may outnumber the live ones by this much before the store sweeps them out; below
// it a sweep would cost more than the dead events do.
constexpr std::uint64_t kSweepFloor = 4096;

// Slots this close to the cursor take spare buffers; the spares kept and their least size in events.
constexpr std::int64_t kNearBuckets = 8;
constexpr std::size_t kMaxSpareSlots = 8;
constexpr std::size_t kSpareMinEvents = 256;

ModelTime checkedDMin(ModelTime dMin) {
    if (dMin <= 0) {
        throw InvalidLookahead("the event store needs a positive d_min");
    }
    return dMin;
}

std::uint64_t checkedBucketCount(std::uint64_t bucketCount) {
    if (bucketCount < 4) {
        throw InvalidLookahead("the calendar ring needs at least four buckets");
    }
    return bucketCount;
}

std::string eventFields(const JorvEvent& event) {
    return ", type=" + std::to_string(event.kind) + ", source=" + std::to_string(event.source) +
           ", target=" + std::to_string(event.target) + ")";
}

}  // namespace

BucketEventStore::BucketEventStore(ModelTime dMin, std::uint64_t bucketCount)
    : dMin_(checkedDMin(dMin)),
      bucketDivider_(dMin_),
      bucketCount_(checkedBucketCount(bucketCount)),
      slotMask_(std::has_single_bit(bucketCount) ? bucketCount - 1 : 0),
      ring_(bucketCount),
      candidateHeads_(bucketCount, kNoSlot) {}

std::uint64_t BucketEventStore::insert(const JorvEvent& event) {
    JorvEvent stored = event;
    insertOne(stored);
    return stored.handle;
}

void BucketEventStore::insertAll(std::span<JorvEvent> events) {
    for (JorvEvent& event : events) {
        insertOne(event);
    }
}

inline void BucketEventStore::insertOne(JorvEvent& event) {
    if (event.time < 0) {
        throw LookaheadViolation("JORV event time lies before model time 0 (time=" +
                                 std::to_string(event.time) + eventFields(event));
    }
    const std::int64_t bucket = bucketOf(event.time);
    if (started_ && bucket < cursor_) {
        throw closedWindow(event, bucket);
    }
    event.handle = takeHandle();
    live_.insert(event.handle);
    place(event, bucket);
}

LookaheadViolation BucketEventStore::closedWindow(const JorvEvent& event, std::int64_t bucket) const {
    return LookaheadViolation(
        "JORV event inserted into an already processed window; d_min does not bound this edge (time=" +
        std::to_string(event.time) + ", bucket=" + std::to_string(bucket) + ", cursor=" + std::to_string(cursor_) +
        ", d_min=" + std::to_string(dMin_) + eventFields(event));
}

std::uint64_t BucketEventStore::takeHandle() {
    // The all-ones handle means "no cause"; handing it out would also wrap the counter to 0.
    if (nextSequence_ == ~std::uint64_t{0}) {
        throw TimeOverflow(kSequenceExhausted);
    }
    return nextSequence_++;
}

std::uint64_t BucketEventStore::reserveSequence(std::uint64_t n) {
    const std::uint64_t first = nextSequence_;
    if (n == 0) {
        return first;
    }
    if (first == ~std::uint64_t{0} || n > ~std::uint64_t{0} - first) {
        throw TimeOverflow(kSequenceExhausted);
    }
    nextSequence_ = first + n;
    return first;
}

std::uint64_t BucketEventStore::insertReserved(const JorvEvent& event) {
    if (event.handle >= nextSequence_) {
        throw CausalityViolation("reserved bucket event handle was not allocated");
    }
    if (live_.contains(event.handle) || candidateTargetOf(event.handle) != kNoSlot) {
        throw CausalityViolation("reserved bucket event handle collides with a live event");
    }
    // A cancelled event stays in its bucket until drained; a second event under its handle could not
    // be told apart from it, and a save would write the handle twice.
    if (cancelledPending().contains(event.handle)) {
        throw CausalityViolation(
            "reserved bucket event handle collides with a cancelled event not yet drained");
    }
    if (started_ && bucketOf(event.time) < cursor_) {
        throw CausalityViolation("reserved bucket event precedes current model time");
    }
    if (event.time < 0) {
        throw CausalityViolation("reserved bucket event precedes model time 0");
    }
    live_.insert(event.handle);
    place(event, bucketOf(event.time));
    return event.handle;
}

void BucketEventStore::place(const JorvEvent& event, std::int64_t bucket) {
    if (inRing(bucket)) {
        std::vector<JorvEvent>& slot = slotOf(bucket);
        if (slot.size() == slot.capacity() && bucket - cursor_ < kNearBuckets) {
            growFromSpare(slot);
        }
        slot.push_back(event);
        return;
    }
    overflow_.push_back(event);
    overflowMinBucket_ = std::min(overflowMinBucket_, bucket);
}

bool BucketEventStore::cancel(std::uint64_t handle) {
    if (cancelStored(handle)) {
        return true;
    }
    const std::uint32_t target = candidateTargetOf(handle);
    if (target == kNoSlot) {
        return false;
    }
    unlinkCandidate(target);
    return true;
}

// Cancels an event of the ring or the overflow list.
bool BucketEventStore::cancelStored(std::uint64_t handle) {
    if (!live_.erase(handle)) {
        return false;
    }
    cancelledIndexValid_ = false;
    // Long-pending events that are cancelled and replaced again and again (spontaneous candidates)
    // would otherwise pile up far ahead of the cursor; a sweep once they outnumber the live events
    // keeps memory and draining in proportion to the live events, at a constant cost per cancel.
    ++cancelledPending_;
    if (cancelledPending_ > std::max<std::uint64_t>(live_.size(), kSweepFloor)) {
        sweepCancelled();
    }
    return true;
}

std::int64_t BucketEventStore::bucketsStartingBefore(ModelTime until) const {
    // Bucket k starts before `until` when k x d_min < until, that is k < ceil(until / d_min); computed
    // without forming k x d_min, which can overflow for a restored cursor.
    return until <= 0 ? 0 : (until - 1) / dMin_ + 1;
}

// The first bucket at or after the cursor and below `limit` that holds a live event.
std::optional<std::int64_t> BucketEventStore::nextLiveBucket(std::int64_t limit) {
    for (std::int64_t bucket = cursor_; bucket < limit && inRing(bucket); ++bucket) {
        if (candidateDue(bucket)) {
            return bucket;
        }
        for (const JorvEvent& event : slotOf(bucket)) {
            if (live_.contains(event.handle)) {
                return bucket;
            }
        }
    }
    // Past the ring only far candidates and the overflow list remain.
    std::int64_t best = earliestCandidateBucket();
    if (overflowMinBucket_ >= limit) {
        return best < limit ? std::optional(best) : std::nullopt;
    }
    for (const JorvEvent& event : overflow_) {
        const std::int64_t bucket = bucketOf(event.time);
        if (bucket < best && live_.contains(event.handle)) {
            best = bucket;
        }
    }
    return best < limit ? std::optional(best) : std::nullopt;
}

// Advances the cursor over buckets that hold no live event, dropping their cancelled events.
void BucketEventStore::moveCursorTo(std::int64_t bucket) {
    for (std::int64_t passed = cursor_; passed < bucket && inRing(passed); ++passed) {
        std::vector<JorvEvent>& slot = slotOf(passed);
        // Only cancelled events lie in a bucket without live ones.
        cancelledIndexValid_ = cancelledIndexValid_ && slot.empty();
        cancelledPending_ -= slot.size();
        releaseSlot(slot);
    }
    cursor_ = bucket;
    migrateOverflow();
}

// Moves the overflow events that now fall below cursor + N into the ring. A cancelled event the cursor
// jumped past lies below the cursor; it is dropped here.
void BucketEventStore::migrateOverflow() {
    const auto due = [this](std::int64_t bucket) { return bucket < cursor_ || inRing(bucket); };
    if (overflowMinBucket_ == kNoBucket || !due(overflowMinBucket_)) {
        return;
    }
    std::int64_t remainingMin = kNoBucket;
    auto kept = overflow_.begin();
    for (const JorvEvent& event : overflow_) {
        const std::int64_t bucket = bucketOf(event.time);
        if (!due(bucket)) {
            *kept++ = event;
            remainingMin = std::min(remainingMin, bucket);
        } else if (live_.contains(event.handle)) {
            place(event, bucket);
        } else {
            cancelledIndexValid_ = false;
            --cancelledPending_;
        }
    }
    overflow_.erase(kept, overflow_.end());
    overflowMinBucket_ = remainingMin;
}

bool BucketEventStore::nextWindow(ModelTime until, std::vector<JorvEvent>& out, ModelTime& windowStart,
                                  ModelTime& windowEnd) {
    out.clear();
    if (empty()) {
        return false;
    }
    const std::int64_t limit = bucketsStartingBefore(until);
    const std::optional<std::int64_t> found = nextLiveBucket(limit);
    if (!found) {
        // The buckets before `until` are empty; a started store closes them as it passes.
        if (started_ && cursor_ < limit) {
            moveCursorTo(limit);
        }
        return false;
    }
    const ModelTime start = *found * dMin_;
    ModelTime end = 0;
    if (__builtin_add_overflow(start, dMin_, &end)) {
        throw TimeOverflow(kTimeOverflowMessage);
    }
    moveCursorTo(*found);
    started_ = true;
    std::vector<JorvEvent>& slot = slotOf(*found);
    takeLiveInOrder(slot, start, out);
    releaseSlot(slot);
    takeCandidates(*found);
    if (!drainedCandidates_.empty()) {
        mergeScratch_.resize(out.size() + drainedCandidates_.size());
        std::merge(out.begin(), out.end(), drainedCandidates_.begin(), drainedCandidates_.end(),
                   mergeScratch_.begin(), eventBefore);
        out.swap(mergeScratch_);
    }
    cursor_ = *found + 1;
    migrateOverflow();
    windowStart = start;
    windowEnd = end;
    return true;
}

// Moves the live events of a drained slot into `out` sorted by (time, handle). Sorting small keys and
// gathering the events once is much cheaper than sorting the 64-byte events themselves. A window's time
// offsets (below d_min) and handle offsets nearly always fit one 64-bit key together; otherwise the
// keys are ordered by the events they point to.
void BucketEventStore::takeLiveInOrder(const std::vector<JorvEvent>& slot, ModelTime windowStart,
                                       std::vector<JorvEvent>& out) {
    sortKeys_.clear();
    std::uint64_t lowest = ~std::uint64_t{0};
    std::uint64_t highest = 0;
    bool inHandleOrder = true;
    for (std::size_t i = 0; i < slot.size(); ++i) {
        const std::uint64_t handle = slot[i].handle;
        if (!live_.erase(handle)) {
            cancelledIndexValid_ = false;
            --cancelledPending_;
            continue;
        }
        sortKeys_.push_back({0, i});
        inHandleOrder = inHandleOrder && (highest < handle || sortKeys_.size() == 1);
        lowest = std::min(lowest, handle);
        highest = std::max(highest, handle);
    }
    const auto keyOf = [](const SortKey& key) { return key.key; };
    const int timeBits = std::bit_width(static_cast<std::uint64_t>(dMin_ - 1));
    const int handleBits = std::bit_width(highest - lowest);
    if (inHandleOrder && sortKeys_.size() > kFewSortKeys) {
        // Events inserted one by one lie in handle order already; the radix sort is stable, so
        // ordering them by time alone gives (time, handle) order.
        for (SortKey& key : sortKeys_) {
            key.key = static_cast<std::uint64_t>(slot[key.index].time - windowStart);
        }
        radixSortByKey(sortKeys_, sortScratch_, timeBits, keyOf);
    } else if (handleBits < 64 && timeBits + handleBits <= 64) {
        for (SortKey& key : sortKeys_) {
            const JorvEvent& event = slot[key.index];
            key.key = (static_cast<std::uint64_t>(event.time - windowStart) << handleBits) |
                      (event.handle - lowest);
        }
        radixSortByKey(sortKeys_, sortScratch_, timeBits + handleBits, keyOf);
    } else {
        std::sort(sortKeys_.begin(), sortKeys_.end(), [&](const SortKey& a, const SortKey& b) {
            return eventBefore(slot[a.index], slot[b.index]);
        });
    }
    out.resize(sortKeys_.size());
    for (std::size_t i = 0; i < sortKeys_.size(); ++i) {
        out[i] = slot[sortKeys_[i].index];
    }
}

std::vector<std::uint8_t> BucketEventStore::saveCheckpoint() const {
    std::vector<JorvEvent> events;
    events.reserve(liveCount());
    const auto collect = [&](const std::vector<JorvEvent>& list) {
        for (const JorvEvent& event : list) {
            if (live_.contains(event.handle)) {
                events.push_back(event);
            }
        }
    };
    for (const std::vector<JorvEvent>& slot : ring_) {
        collect(slot);
    }
    collect(overflow_);
    for (std::size_t target = 0; target < candidates_.size(); ++target) {
        if (candidates_[target].handle != kNoCauseHandle) {
            events.push_back(candidateEvent(target, candidates_[target]));
        }
    }
    std::sort(events.begin(), events.end(), eventBefore);

    Blob bytes;
    bytes.reserve(kEventStoreHeaderBytes + events.size() * kEventRecordBytes);
    appendMagic(bytes, kEventStoreMagic);
    appendWord(bytes, dMin_);
    appendWord(bytes, bucketCount_);
    appendWord(bytes, cursor_);
    appendByte(bytes, started_ ? 1 : 0);
    appendWord(bytes, nextSequence_);
    appendWord(bytes, static_cast<std::uint64_t>(events.size()));
    for (const JorvEvent& event : events) {
        appendEventRecord(bytes, event);
    }
    return bytes;
}

bool BucketEventStore::loadCheckpoint(BlobCursor cursor) {
    ModelTime dMin = 0;
    std::uint64_t bucketCount = 0;
    std::int64_t cursorBucket = 0;
    std::uint8_t started = 0;
    std::uint64_t nextSequence = 0;
    std::uint64_t count = 0;
    if (!readMagic(cursor, kEventStoreMagic) || !readWord(cursor, dMin) || !readWord(cursor, bucketCount) ||
        !readWord(cursor, cursorBucket) || !readByte(cursor, started) || !readWord(cursor, nextSequence) ||
        !readWord(cursor, count)) {
        return false;
    }
    // An unstarted store keeps its cursor at 0: any other cursor would file an event N buckets away
    // in the ring slot of a bucket that drains first.
    if (dMin != dMin_ || bucketCount != bucketCount_ || cursorBucket < 0 ||
        (started == 0 && cursorBucket != 0) || count > cursor.remaining() / kEventRecordBytes) {
        return false;
    }
    std::vector<JorvEvent> events(static_cast<std::size_t>(count));
    LiveHandles handles;
    for (JorvEvent& event : events) {
        if (!readEventRecord(cursor, event) || event.handle >= nextSequence || event.time < 0 ||
            (started != 0 && bucketOf(event.time) < cursorBucket) || !handles.insert(event.handle)) {
            return false;
        }
    }

    clearContents();
    cursor_ = cursorBucket;
    started_ = started != 0;
    nextSequence_ = nextSequence;
    live_ = std::move(handles);
    for (const JorvEvent& event : events) {
        place(event, bucketOf(event.time));
    }
    return true;
}

void BucketEventStore::recomputeOverflowMin() {
    overflowMinBucket_ = kNoBucket;
    for (const JorvEvent& event : overflow_) {
        overflowMinBucket_ = std::min(overflowMinBucket_, bucketOf(event.time));
    }
}

const HandleSet& BucketEventStore::cancelledPending() {
    if (cancelledIndexValid_) {
        return cancelledIndex_;
    }
    cancelledIndex_.clear();
    const auto collect = [this](const std::vector<JorvEvent>& list) {
        for (const JorvEvent& event : list) {
            if (!live_.contains(event.handle)) {
                cancelledIndex_.insert(event.handle);
            }
        }
    };
    for (const std::vector<JorvEvent>& slot : ring_) {
        collect(slot);
    }
    collect(overflow_);
    cancelledIndexValid_ = true;
    return cancelledIndex_;
}

// A slot near the cursor is where the fan-out of the coming windows lands; instead of growing step by
// step into fresh memory, it takes the buffer of a drained slot when that one is larger.
void BucketEventStore::growFromSpare(std::vector<JorvEvent>& slot) {
    if (spareSlots_.empty() || spareSlots_.back().capacity() <= slot.capacity()) {
        return;
    }
    std::vector<JorvEvent> spare = std::move(spareSlots_.back());
    spareSlots_.pop_back();
    spare.assign(slot.begin(), slot.end());
    slot = std::move(spare);
}

// Only window-sized buffers are kept, and only a few: far slots hold a handful of long-pending events
// each and grow on their own, so a large buffer handed to one would lie idle until its bucket drains.
void BucketEventStore::releaseSlot(std::vector<JorvEvent>& slot) {
    std::vector<JorvEvent> drained = std::move(slot);
    slot = {};
    if (drained.capacity() < kSpareMinEvents || spareSlots_.size() >= kMaxSpareSlots) {
        return;
    }
    drained.clear();
    spareSlots_.push_back(std::move(drained));
}

void BucketEventStore::clearContents() {
    for (std::vector<JorvEvent>& slot : ring_) {
        releaseSlot(slot);
    }
    overflow_.clear();
    overflowMinBucket_ = kNoBucket;
    live_.clear();
    cancelledIndex_.clear();
    cancelledIndexValid_ = true;
    cancelledPending_ = 0;
    candidates_.clear();
    std::fill(candidateHeads_.begin(), candidateHeads_.end(), kNoSlot);
    candidateCount_ = 0;
    candidateIndex_.clear();
    candidateIndexValid_ = true;
}

// Drops every cancelled event from the ring and the overflow list. The order inside a slot never
// reaches a caller (windows and saves are sorted by time and handle), but it is kept anyway.
void BucketEventStore::sweepCancelled() {
    const auto dead = [this](const JorvEvent& event) { return !live_.contains(event.handle); };
    for (std::vector<JorvEvent>& slot : ring_) {
        std::erase_if(slot, dead);
    }
    std::erase_if(overflow_, dead);
    recomputeOverflowMin();
    cancelledIndex_.clear();
    cancelledIndexValid_ = true;
    cancelledPending_ = 0;
}

std::uint64_t BucketEventStore::replaceCandidate(NodeId target, std::uint64_t previous, ModelTime time,
                                                double bound) {
    if (target >= kMaxCandidateSlots) {
        return IEventStore::replaceCandidate(target, previous, time, bound);
    }
    const auto t = static_cast<std::uint32_t>(target);
    if (candidates_.size() <= target) {
        candidates_.resize(std::max<std::size_t>(target + 1, candidates_.size() * 2));
    }
    if (previous != kNoCauseHandle) {
        // A target's earlier candidate is in its slot or, when an older store kept it, an ordinary
        // event; one already drained is in neither.
        if (candidates_[t].handle == previous) {
            unlinkCandidate(t);
        } else {
            cancelStored(previous);
        }
    }
    if (time < 0) {
        return kNoCauseHandle;
    }
    const std::int64_t bucket = bucketOf(time);
    if (started_ && bucket < cursor_) {
        throw closedWindow(candidateEventOf(target, time, bound), bucket);
    }
    const std::uint64_t handle = takeHandle();
    if (candidates_[t].handle != kNoCauseHandle) {
        demoteCandidate(t);
    }
    linkCandidate(t, time, bound, handle);
    return handle;
}

void BucketEventStore::adoptCandidates(std::span<const std::uint64_t> handlesByTarget) {
    const auto adopt = [&](const JorvEvent& event) {
        const NodeId target = event.target;
        if (event.kind != EventKind::kSpontaneousCandidate || event.source != target || event.edge != 0 ||
            event.extra != 0 || target >= kMaxCandidateSlots || target >= handlesByTarget.size() ||
            handlesByTarget[target] != event.handle || !live_.contains(event.handle)) {
            return false;
        }
        if (candidates_.size() <= target) {
            candidates_.resize(target + 1);
        }
        if (candidates_[target].handle != kNoCauseHandle) {
            return false;
        }
        live_.erase(event.handle);
        linkCandidate(static_cast<std::uint32_t>(target), event.time, event.value, event.handle);
        return true;
    };
    for (std::vector<JorvEvent>& slot : ring_) {
        std::erase_if(slot, adopt);
    }
    std::erase_if(overflow_, adopt);
    recomputeOverflowMin();
}

JorvEvent BucketEventStore::candidateEvent(NodeId target, const CandidateSlot& slot) {
    JorvEvent event = candidateEventOf(target, slot.time, slot.bound);
    event.handle = slot.handle;
    return event;
}

// Whether a candidate of `bucket` waits in its ring slot's list, among those of later rounds.
bool BucketEventStore::candidateDue(std::int64_t bucket) const {
    for (std::uint32_t t = candidateHeads_[ringIndex(bucket)]; t != kNoSlot; t = candidates_[t].next) {
        if (candidates_[t].bucket == bucket) {
            return true;
        }
    }
    return false;
}

// The earliest bucket of any candidate, kNoBucket without one; asked only once the whole ring ahead of
// the cursor is found empty.
std::int64_t BucketEventStore::earliestCandidateBucket() const {
    std::int64_t best = kNoBucket;
    if (candidateCount_ == 0) {
        return best;
    }
    for (const CandidateSlot& slot : candidates_) {
        if (slot.handle != kNoCauseHandle) {
            best = std::min(best, slot.bucket);
        }
    }
    return best;
}

void BucketEventStore::linkCandidate(std::uint32_t target, ModelTime time, double bound,
                                     std::uint64_t handle) {
    CandidateSlot& slot = candidates_[target];
    slot.time = time;
    slot.bound = bound;
    slot.handle = handle;
    slot.bucket = bucketOf(time);
    std::uint32_t& head = candidateHeads_[ringIndex(slot.bucket)];
    slot.previous = kNoSlot;
    slot.next = head;
    if (head != kNoSlot) {
        candidates_[head].previous = target;
    }
    head = target;
    ++candidateCount_;
    candidateIndexValid_ = false;
}

void BucketEventStore::unlinkCandidate(std::uint32_t target) {
    CandidateSlot& slot = candidates_[target];
    if (slot.previous != kNoSlot) {
        candidates_[slot.previous].next = slot.next;
    } else {
        candidateHeads_[ringIndex(slot.bucket)] = slot.next;
    }
    if (slot.next != kNoSlot) {
        candidates_[slot.next].previous = slot.previous;
    }
    slot.handle = kNoCauseHandle;
    slot.next = kNoSlot;
    slot.previous = kNoSlot;
    --candidateCount_;
    candidateIndexValid_ = false;
}

// A slot taken by a candidate the caller did not name as the target's earlier one (a resident import
// can leave the store and the engine's candidates apart): that event stays live, as an ordinary one.
void BucketEventStore::demoteCandidate(std::uint32_t target) {
    const JorvEvent event = candidateEvent(target, candidates_[target]);
    const std::int64_t bucket = candidates_[target].bucket;
    unlinkCandidate(target);
    live_.insert(event.handle);
    place(event, bucket);
}

// Moves the candidates of `bucket` out of their slots into drainedCandidates_, in (time, handle) order.
void BucketEventStore::takeCandidates(std::int64_t bucket) {
    drainedCandidates_.clear();
    std::uint32_t t = candidateHeads_[ringIndex(bucket)];
    while (t != kNoSlot) {
        const std::uint32_t next = candidates_[t].next;
        if (candidates_[t].bucket == bucket) {
            drainedCandidates_.push_back(candidateEvent(t, candidates_[t]));
            unlinkCandidate(t);
        }
        t = next;
    }
    std::sort(drainedCandidates_.begin(), drainedCandidates_.end(), eventBefore);
}

std::uint32_t BucketEventStore::candidateTargetOf(std::uint64_t handle) {
    if (candidateCount_ == 0) {
        return kNoSlot;
    }
    if (!candidateIndexValid_) {
        candidateIndex_.clear();
        for (std::size_t target = 0; target < candidates_.size(); ++target) {
            if (candidates_[target].handle != kNoCauseHandle) {
                candidateIndex_.emplace_back(candidates_[target].handle, static_cast<std::uint32_t>(target));
            }
        }
        std::sort(candidateIndex_.begin(), candidateIndex_.end());
        candidateIndexValid_ = true;
    }
    const auto found = std::lower_bound(candidateIndex_.begin(), candidateIndex_.end(),
                                        std::pair<std::uint64_t, std::uint32_t>{handle, 0});
    return found != candidateIndex_.end() && found->first == handle ? found->second : kNoSlot;
}

}  // namespace Trelvik::Core::Jorv
