#include "jorv/events/bucket_event_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>
#include <utility>

#include "jorv/base/blob_writer.hpp"
#include "jorv/events/event_store_format.hpp"
#include "jorv/events/jorv_event_record.hpp"
#include "jorv/events/radix_sort.hpp"

namespace Trelvik::Core::Jorv {
namespace {

constexpr const char* kSequenceExhausted = "JORV event sequence reservation exhausted";

// A window's events sorted by target sort by the target alone, then run by run, while the targets'
// spread fits this many bits; runs longer than the second bound are sorted by comparison.
constexpr int kTargetSortBits = 32;
constexpr std::size_t kInsertionSortRun = 16;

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
      slotMask_(std::has_single_bit(bucketCount) ? bucketCount - 1 : 0) {
    resetShards(1);
}

void BucketEventStore::resetShards(std::size_t count) {
    shards_.clear();
    shards_.resize(count);
    for (Shard& shard : shards_) {
        shard.ring.resize(bucketCount_);
        shard.candidateHeads.assign(bucketCount_, kNoSlot);
    }
}

bool BucketEventStore::empty() const {
    return std::all_of(shards_.begin(), shards_.end(),
                       [](const Shard& shard) { return shard.live.empty() && shard.candidateCount == 0; });
}

std::uint64_t BucketEventStore::liveCount() const {
    std::uint64_t count = 0;
    for (const Shard& shard : shards_) {
        count += shard.live.size() + shard.candidateCount;
    }
    return count;
}

std::uint64_t BucketEventStore::liveStoredTotal() const {
    std::uint64_t count = 0;
    for (const Shard& shard : shards_) {
        count += shard.live.size();
    }
    return count;
}

std::uint64_t BucketEventStore::cancelledTotal() const {
    std::uint64_t count = 0;
    for (const Shard& shard : shards_) {
        count += shard.cancelledPending;
    }
    return count;
}

std::uint64_t BucketEventStore::insert(const JorvEvent& event) {
    JorvEvent stored = event;
    insertDelivery(stored);
    return stored.handle;
}

void BucketEventStore::insertAll(std::span<JorvEvent> events) {
    for (JorvEvent& event : events) {
        insertDelivery(event);
    }
}

TimeOverflow BucketEventStore::sequenceExhausted() {
    return TimeOverflow(kSequenceExhausted);
}

LookaheadViolation BucketEventStore::timeBeforeZero(const JorvEvent& event) {
    return LookaheadViolation("JORV event time lies before model time 0 (time=" + std::to_string(event.time) +
                              eventFields(event));
}

LookaheadViolation BucketEventStore::closedWindow(const JorvEvent& event, std::int64_t bucket) const {
    return LookaheadViolation(
        "JORV event inserted into an already processed window; d_min does not bound this edge (time=" +
        std::to_string(event.time) + ", bucket=" + std::to_string(bucket) + ", cursor=" + std::to_string(cursor_) +
        ", d_min=" + std::to_string(dMin_) + eventFields(event));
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
    const bool live = std::any_of(shards_.begin(), shards_.end(),
                                  [&](const Shard& shard) { return shard.live.contains(event.handle); });
    if (live || candidateTargetOf(event.handle) != kNoSlot) {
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
    shardFor(event.target).live.insert(event.handle);
    place(event, bucketOf(event.time));
    return event.handle;
}

void BucketEventStore::placeFar(const JorvEvent& event, std::int64_t bucket, std::vector<JorvEvent>& far) {
    far.push_back(event);
    if (&far == &overflow_) {
        overflowMinBucket_ = std::min(overflowMinBucket_, bucket);
    }
}

void BucketEventStore::growSlot(Shard& shard, std::vector<JorvEvent>& slot, std::int64_t bucket) {
    if (bucket - cursor_ < kNearBuckets) {
        growFromSpare(shard, slot);
    }
}

bool BucketEventStore::cancel(std::uint64_t handle) {
    if (cancelStored(handle)) {
        return true;
    }
    const std::uint32_t target = candidateTargetOf(handle);
    if (target == kNoSlot) {
        return false;
    }
    unlinkCandidate(shardFor(target), target);
    candidateIndexValid_ = false;
    return true;
}

// Cancels an event of the ring or the overflow list.
bool BucketEventStore::cancelStored(std::uint64_t handle) {
    const auto holder = std::find_if(shards_.begin(), shards_.end(),
                                     [&](Shard& shard) { return shard.live.erase(handle); });
    if (holder == shards_.end()) {
        return false;
    }
    cancelledIndexValid_ = false;
    ++holder->cancelledPending;
    sweepIfCancelledOutnumber();
    return true;
}

// Long-pending events that are cancelled and replaced again and again (spontaneous candidates) would
// otherwise pile up far ahead of the cursor; a sweep once they outnumber the live events keeps memory
// and draining in proportion to the live events, at a constant cost per cancel.
void BucketEventStore::sweepIfCancelledOutnumber() {
    if (cancelledTotal() > std::max<std::uint64_t>(liveStoredTotal(), kSweepFloor)) {
        sweepCancelled();
    }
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
        for (const Shard& shard : shards_) {
            for (const JorvEvent& event : shard.ring[ringIndex(bucket)]) {
                if (shard.live.contains(event.handle)) {
                    return bucket;
                }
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
        if (bucket < best && isLive(event)) {
            best = bucket;
        }
    }
    return best < limit ? std::optional(best) : std::nullopt;
}

// Advances the cursor over buckets that hold no live event, dropping their cancelled events.
void BucketEventStore::moveCursorTo(std::int64_t bucket) {
    for (std::int64_t passed = cursor_; passed < bucket && inRing(passed); ++passed) {
        for (Shard& shard : shards_) {
            std::vector<JorvEvent>& slot = shard.ring[ringIndex(passed)];
            // Only cancelled events lie in a bucket without live ones.
            cancelledIndexValid_ = cancelledIndexValid_ && slot.empty();
            shard.cancelledPending -= slot.size();
            releaseSlot(shard, slot);
        }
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
        } else if (isLive(event)) {
            place(event, bucket);
        } else {
            cancelledIndexValid_ = false;
            --shardFor(event.target).cancelledPending;
        }
    }
    overflow_.erase(kept, overflow_.end());
    overflowMinBucket_ = remainingMin;
}

bool BucketEventStore::nextWindow(ModelTime until, std::vector<JorvEvent>& out, ModelTime& windowStart,
                                  ModelTime& windowEnd) {
    out.clear();
    if (!openWindow(until, windowStart, windowEnd)) {
        return false;
    }
    takeOpenWindow(out);
    return true;
}

void BucketEventStore::takeOpenWindow(std::vector<JorvEvent>& out) {
    const std::size_t ring = ringIndex(openBucket_);
    const ModelTime windowStart = openBucket_ * dMin_;
    if (shards_.size() == 1) {
        takeLiveInOrder(shards_[0].ring[ring], windowStart, out);
    } else {
        gathered_.clear();
        for (const Shard& shard : shards_) {
            gathered_.insert(gathered_.end(), shard.ring[ring].begin(), shard.ring[ring].end());
        }
        takeLiveInOrder(gathered_, windowStart, out);
    }
    drainedCandidates_.clear();
    for (Shard& shard : shards_) {
        releaseSlot(shard, shard.ring[ring]);
        takeCandidates(shard, openBucket_, drainedCandidates_);
    }
    if (!drainedCandidates_.empty()) {
        std::sort(drainedCandidates_.begin(), drainedCandidates_.end(), eventBefore);
        mergeScratch_.resize(out.size() + drainedCandidates_.size());
        std::merge(out.begin(), out.end(), drainedCandidates_.begin(), drainedCandidates_.end(),
                   mergeScratch_.begin(), eventBefore);
        out.swap(mergeScratch_);
    }
    closeOpenWindow();
}

bool BucketEventStore::openWindow(ModelTime until, ModelTime& windowStart, ModelTime& windowEnd) {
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
    openBucket_ = *found;
    candidateIndexValid_ = false;
    windowStart = start;
    windowEnd = end;
    return true;
}

std::size_t BucketEventStore::eventsInOpenWindow() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        count += shard.ring[ringIndex(openBucket_)].size();
    }
    return count;
}

// The shard's live events and candidates of the open window. The keys of the live events point into
// the slot itself, which is released only once they are gathered; events a commit stored lie in
// handle order within their slot. The candidates, few, are sorted on their own and merged in as the
// events are gathered.
void BucketEventStore::takeOpenShard(std::uint32_t index, std::vector<JorvEvent>& out) {
    out.clear();
    takeOpenShardInto(
        index, [&](std::size_t count) { out.reserve(count); }, [&](const JorvEvent& event) { out.push_back(event); });
}

void BucketEventStore::orderOpenShard(Shard& shard, const std::vector<JorvEvent>& slot) {
    std::vector<SortKey>& keys = shard.sortKeys;
    keys.resize(slot.size());
    std::size_t taken = 0;
    // The handle order of the events is left unknown: only a sort that falls back from the radix sort
    // by target asks for it.
    KeyRange range;
    range.inHandleOrder = false;
    NodeId low = range.lowTarget;
    NodeId high = range.highTarget;
    SortKey* const out = keys.data();
    const JorvEvent* const events = slot.data();
    const std::size_t n = slot.size();
    for (std::size_t i = 0; i < n; ++i) {
        const JorvEvent& event = events[i];
        if (shard.live.erase(event.handle)) {
            low = std::min(low, event.target);
            high = std::max(high, event.target);
            out[taken++] = {event.target, i};
        } else {
            --shard.cancelledPending;
        }
    }
    range.lowTarget = low;
    range.highTarget = high;
    keys.resize(taken);
    sortTaken(keys, shard.sortScratch, slot, range, true, openBucket_ * dMin_);
    std::vector<JorvEvent>& candidates = shard.taken;
    candidates.clear();
    takeCandidates(shard, openBucket_, candidates);
    std::sort(candidates.begin(), candidates.end(), targetBefore);
}

void BucketEventStore::closeOpenWindow() {
    cursor_ = openBucket_ + 1;
    openBucket_ = kNoBucket;
    cancelledIndexValid_ = false;
    migrateOverflow();
}

// Moves the live events of `events` into `out` sorted by (time, handle), each erased from its shard's
// live handles.
void BucketEventStore::takeLiveInOrder(const std::vector<JorvEvent>& events, ModelTime windowStart,
                                       std::vector<JorvEvent>& out) {
    sortKeys_.clear();
    KeyRange range;
    // A store of one shard spares the lookup per event.
    Shard* const only = shards_.size() == 1 ? &shards_[0] : nullptr;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const JorvEvent& event = events[i];
        Shard& shard = only != nullptr ? *only : shardFor(event.target);
        if (!shard.live.erase(event.handle)) {
            cancelledIndexValid_ = false;
            --shard.cancelledPending;
            continue;
        }
        range.add(event, sortKeys_.empty());
        sortKeys_.push_back({0, i});
    }
    sortTaken(sortKeys_, sortScratch_, events, range, false, windowStart);
    out.clear();
    out.reserve(sortKeys_.size());
    for (const SortKey& key : sortKeys_) {
        out.push_back(events[key.index]);
    }
}

// Orders `keys`, which point into `events` of one window, by (time, handle), or with `byTarget` (and each
// key holding its event's target) by (target, time, handle). Sorting small keys and gathering the events once is much cheaper than sorting
// the events themselves. By target, a radix sort of the target alone leaves a few events per target
// to order among themselves. By time, the offsets of time (below d_min) and handle nearly always fit
// one 64-bit key together; events that lie in handle order already need no handle in it, the radix
// sort being stable; otherwise the keys are ordered by the events they point to.
void BucketEventStore::sortTaken(std::vector<SortKey>& keys, std::vector<SortKey>& scratch,
                                 const std::vector<JorvEvent>& events, const KeyRange& range, bool byTarget,
                                 ModelTime windowStart) const {
    const int timeBits = std::bit_width(static_cast<std::uint64_t>(dMin_ - 1));
    const int targetBits = byTarget && !keys.empty() ? std::bit_width(range.highTarget - range.lowTarget) : 0;
    const bool inHandleOrder = range.inHandleOrder;
    const auto leading = [&](const JorvEvent& event) {
        const std::uint64_t target = targetBits == 0 ? 0 : event.target - range.lowTarget;
        return target << timeBits | static_cast<std::uint64_t>(event.time - windowStart);
    };
    const auto keyOf = [](const SortKey& key) { return key.key; };
    if (byTarget && keys.size() > kFewSortKeys && targetBits <= kTargetSortBits) {
        const NodeId low = range.lowTarget;
        radixSortByKey(keys, scratch, targetBits, [low](const SortKey& key) { return key.key - low; });
        return;
    }
    // The keys still in the events' order, so handles in order span from the first to the last.
    std::uint64_t lowest = keys.empty() ? 0 : events[keys.front().index].handle;
    std::uint64_t highest = keys.empty() ? 0 : events[keys.back().index].handle;
    if (!inHandleOrder) {
        for (const SortKey& key : keys) {
            lowest = std::min(lowest, events[key.index].handle);
            highest = std::max(highest, events[key.index].handle);
        }
    }
    const int handleBits = std::bit_width(highest - lowest);
    if (inHandleOrder && keys.size() > kFewSortKeys && targetBits + timeBits <= 64) {
        for (SortKey& key : keys) {
            key.key = leading(events[key.index]);
        }
        radixSortByKey(keys, scratch, targetBits + timeBits, keyOf);
    } else if (handleBits < 64 && targetBits + timeBits + handleBits <= 64) {
        for (SortKey& key : keys) {
            const JorvEvent& event = events[key.index];
            key.key = leading(event) << handleBits | (event.handle - lowest);
        }
        radixSortByKey(keys, scratch, targetBits + timeBits + handleBits, keyOf);
    } else {
        std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
            const JorvEvent& x = events[a.index];
            const JorvEvent& y = events[b.index];
            if (byTarget && x.target != y.target) {
                return x.target < y.target;
            }
            return eventBefore(x, y);
        });
    }
}

// A window's runs hold a few events each, which an insertion sort orders in about one pass; a long run
// is sorted outright.
void BucketEventStore::orderRun(std::vector<SortKey>& keys, std::size_t begin, std::size_t end,
                                const std::vector<JorvEvent>& events) {
    const auto before = [&](const SortKey& a, const SortKey& b) {
        return eventBefore(events[a.index], events[b.index]);
    };
    if (end - begin > kInsertionSortRun) {
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.begin() + static_cast<std::ptrdiff_t>(end),
                  before);
        return;
    }
    for (std::size_t i = begin + 1; i < end; ++i) {
        const SortKey moving = keys[i];
        std::size_t j = i;
        for (; j > begin && before(moving, keys[j - 1]); --j) {
            keys[j] = keys[j - 1];
        }
        keys[j] = moving;
    }
}

std::vector<std::uint8_t> BucketEventStore::saveCheckpoint() const {
    std::vector<JorvEvent> events;
    events.reserve(liveCount());
    const auto collect = [&](const std::vector<JorvEvent>& list) {
        for (const JorvEvent& event : list) {
            if (isLive(event)) {
                events.push_back(event);
            }
        }
    };
    for (const Shard& shard : shards_) {
        for (const std::vector<JorvEvent>& slot : shard.ring) {
            collect(slot);
        }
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
    if (shards_.size() == 1) {
        shards_[0].live = std::move(handles);
    } else {
        for (const JorvEvent& event : events) {
            shardFor(event.target).live.insert(event.handle);
        }
    }
    for (const JorvEvent& event : events) {
        place(event, bucketOf(event.time));
    }
    return true;
}

void BucketEventStore::setTargetShards(NodeId size, std::uint32_t count) {
    constexpr NodeId kLargestSize = ~NodeId{0} >> 1;
    if (count == 0 || size == 0 || size > kLargestSize || (count - 1) > kLargestSize / size) {
        throw std::invalid_argument("event store shards do not fit the target range");
    }
    if (count == shards_.size() && (count == 1 || size == shardSize_)) {
        return;
    }
    std::vector<JorvEvent> events;
    events.reserve(liveStoredTotal());
    for (const Shard& shard : shards_) {
        for (const std::vector<JorvEvent>& slot : shard.ring) {
            std::copy_if(slot.begin(), slot.end(), std::back_inserter(events),
                         [&](const JorvEvent& event) { return shard.live.contains(event.handle); });
        }
    }
    std::copy_if(overflow_.begin(), overflow_.end(), std::back_inserter(events),
                 [&](const JorvEvent& event) { return isLive(event); });
    resetShards(count);
    shardSize_ = size;
    shardDivider_ = TimeDivider(static_cast<std::int64_t>(size));
    lastShardStart_ = (count - 1) * size;
    overflow_.clear();
    overflowMinBucket_ = kNoBucket;
    cancelledIndex_.clear();
    cancelledIndexValid_ = true;
    for (const JorvEvent& event : events) {
        shardFor(event.target).live.insert(event.handle);
        place(event, bucketOf(event.time));
    }
    for (std::uint32_t target = 0; target < candidates_.size(); ++target) {
        const CandidateSlot slot = candidates_[target];
        if (slot.handle != kNoCauseHandle) {
            linkCandidate(shardFor(target), target, slot.time, slot.bound, slot.handle);
        }
    }
}

void BucketEventStore::prepareShardedCommit(NodeId targets) {
    const NodeId slots = std::min(targets, kMaxCandidateSlots);
    if (candidates_.size() < slots) {
        resizeCandidates(slots);
    }
    candidateIndexValid_ = false;
    cancelledIndexValid_ = false;
}

void BucketEventStore::storeInShard(std::uint32_t index, const JorvEvent& event) {
    Shard& shard = shards_[index];
    shard.live.insert(event.handle);
    place(shard, event, bucketOf(event.time), shard.farEvents);
}

void BucketEventStore::relinkCandidateInShard(std::uint32_t index, NodeId target, std::uint64_t previous,
                                              ModelTime time, double bound, std::uint64_t handle) {
    Shard& shard = shards_[index];
    if (target >= candidates_.size()) {
        // Beyond the slots the candidate is an ordinary event, as replaceCandidate keeps it.
        if (previous != kNoCauseHandle) {
            shard.staleCandidates.push_back(previous);
        }
        if (time >= 0) {
            JorvEvent event = candidateEventOf(target, time, bound);
            event.handle = handle;
            storeInShard(index, event);
        }
        return;
    }
    relinkCandidate(shard, static_cast<std::uint32_t>(target), previous, time, bound, handle, shard.farEvents,
                    shard.staleCandidates);
}

void BucketEventStore::finishShardedCommit() {
    for (Shard& shard : shards_) {
        for (const JorvEvent& event : shard.farEvents) {
            overflow_.push_back(event);
            overflowMinBucket_ = std::min(overflowMinBucket_, bucketOf(event.time));
        }
        shard.farEvents.clear();
    }
    for (Shard& shard : shards_) {
        for (const std::uint64_t handle : shard.staleCandidates) {
            cancelStored(handle);
        }
        shard.staleCandidates.clear();
    }
}

bool BucketEventStore::openFollowingWindow(ModelTime until, ModelTime& windowStart, ModelTime& windowEnd) {
    if (!started_ || cursor_ >= bucketsStartingBefore(until)) {
        return false;
    }
    // Below `until`, so the start itself fits.
    const ModelTime start = cursor_ * dMin_;
    ModelTime end = 0;
    if (__builtin_add_overflow(start, dMin_, &end)) {
        return false;
    }
    openBucket_ = cursor_;
    windowStart = start;
    windowEnd = end;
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
            if (!isLive(event)) {
                cancelledIndex_.insert(event.handle);
            }
        }
    };
    for (const Shard& shard : shards_) {
        for (const std::vector<JorvEvent>& slot : shard.ring) {
            collect(slot);
        }
    }
    collect(overflow_);
    cancelledIndexValid_ = true;
    return cancelledIndex_;
}

// A slot near the cursor is where the fan-out of the coming windows lands; instead of growing step by
// step into fresh memory, it takes the buffer of a drained slot when that one is larger.
void BucketEventStore::growFromSpare(Shard& shard, std::vector<JorvEvent>& slot) {
    std::vector<std::vector<JorvEvent>>& spares = shard.spareSlots;
    if (spares.empty() || spares.back().capacity() <= slot.capacity()) {
        return;
    }
    std::vector<JorvEvent> spare = std::move(spares.back());
    spares.pop_back();
    spare.assign(slot.begin(), slot.end());
    slot = std::move(spare);
}

// Only window-sized buffers are kept, and only a few: far slots hold a handful of long-pending events
// each and grow on their own, so a large buffer handed to one would lie idle until its bucket drains.
void BucketEventStore::releaseSlot(Shard& shard, std::vector<JorvEvent>& slot) {
    std::vector<JorvEvent> drained = std::move(slot);
    slot = {};
    if (drained.capacity() < kSpareMinEvents || shard.spareSlots.size() >= kMaxSpareSlots) {
        return;
    }
    drained.clear();
    shard.spareSlots.push_back(std::move(drained));
}

void BucketEventStore::clearContents() {
    for (Shard& shard : shards_) {
        for (std::vector<JorvEvent>& slot : shard.ring) {
            releaseSlot(shard, slot);
        }
        std::fill(shard.candidateHeads.begin(), shard.candidateHeads.end(), kNoSlot);
        shard.live.clear();
        shard.candidateCount = 0;
        shard.cancelledPending = 0;
    }
    overflow_.clear();
    overflowMinBucket_ = kNoBucket;
    cancelledIndex_.clear();
    cancelledIndexValid_ = true;
    candidates_.clear();
    candidateLinks_.clear();
    candidateIndex_.clear();
    candidateIndexValid_ = true;
}

// Drops every cancelled event from the ring and the overflow list. The order inside a slot never
// reaches a caller (windows and saves are sorted by time and handle), but it is kept anyway.
void BucketEventStore::sweepCancelled() {
    for (Shard& shard : shards_) {
        const auto dead = [&](const JorvEvent& event) { return !shard.live.contains(event.handle); };
        for (std::vector<JorvEvent>& slot : shard.ring) {
            std::erase_if(slot, dead);
        }
        shard.cancelledPending = 0;
    }
    std::erase_if(overflow_, [this](const JorvEvent& event) { return !isLive(event); });
    recomputeOverflowMin();
    cancelledIndex_.clear();
    cancelledIndexValid_ = true;
}

// replaceCandidate beyond its common case: a target without a slot yet or beyond the slots, an
// earlier candidate kept as an ordinary event or already drained, a slot holding another candidate,
// no new candidate, and every refusal.
std::uint64_t BucketEventStore::replaceCandidateElsewhere(NodeId target, std::uint64_t previous, ModelTime time,
                                                         double bound) {
    if (target >= kMaxCandidateSlots) {
        return IEventStore::replaceCandidate(target, previous, time, bound);
    }
    const auto t = static_cast<std::uint32_t>(target);
    if (candidates_.size() <= target) {
        resizeCandidates(std::max<std::size_t>(target + 1, candidates_.size() * 2));
    }
    Shard& shard = shardFor(target);
    candidateIndexValid_ = false;
    if (previous != kNoCauseHandle) {
        // A target's earlier candidate is in its slot or, when an older store kept it, an ordinary
        // event; one already drained is in neither.
        if (candidates_[t].handle == previous) {
            unlinkCandidate(shard, t);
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
        demoteCandidate(shard, t, overflow_);
    }
    linkCandidate(shard, t, time, bound, handle);
    return handle;
}

void BucketEventStore::relinkCandidate(Shard& shard, std::uint32_t target, std::uint64_t previous, ModelTime time,
                                       double bound, std::uint64_t handle, std::vector<JorvEvent>& far,
                                       std::vector<std::uint64_t>& stale) {
    if (previous != kNoCauseHandle) {
        if (candidates_[target].handle == previous) {
            unlinkCandidate(shard, target);
        } else {
            stale.push_back(previous);
        }
    }
    if (time < 0) {
        return;
    }
    if (candidates_[target].handle != kNoCauseHandle) {
        demoteCandidate(shard, target, far);
    }
    linkCandidate(shard, target, time, bound, handle);
}

void BucketEventStore::adoptCandidates(std::span<const std::uint64_t> handlesByTarget) {
    const auto adopt = [&](const JorvEvent& event) {
        const NodeId target = event.target;
        if (event.kind != EventKind::kSpontaneousCandidate || event.source != target || event.edge != 0 ||
            event.extra != 0 || target >= kMaxCandidateSlots || target >= handlesByTarget.size() ||
            handlesByTarget[target] != event.handle || !isLive(event)) {
            return false;
        }
        if (candidates_.size() <= target) {
            resizeCandidates(target + 1);
        }
        if (candidates_[target].handle != kNoCauseHandle) {
            return false;
        }
        Shard& shard = shardFor(target);
        shard.live.erase(event.handle);
        linkCandidate(shard, static_cast<std::uint32_t>(target), event.time, event.value, event.handle);
        return true;
    };
    for (Shard& shard : shards_) {
        for (std::vector<JorvEvent>& slot : shard.ring) {
            std::erase_if(slot, adopt);
        }
    }
    std::erase_if(overflow_, adopt);
    recomputeOverflowMin();
    candidateIndexValid_ = false;
}

JorvEvent BucketEventStore::candidateEvent(NodeId target, const CandidateSlot& slot) {
    JorvEvent event = candidateEventOf(target, slot.time, slot.bound);
    event.handle = slot.handle;
    return event;
}

// Whether a candidate of `bucket` waits in its ring slot's list, among those of later rounds.
bool BucketEventStore::candidateDue(std::int64_t bucket) const {
    const std::size_t ring = ringIndex(bucket);
    for (const Shard& shard : shards_) {
        for (std::uint32_t t = shard.candidateHeads[ring]; t != kNoSlot; t = candidateLinks_[t].next) {
            if (candidates_[t].bucket == bucket) {
                return true;
            }
        }
    }
    return false;
}

// The earliest bucket of any candidate, kNoBucket without one; asked only once the whole ring ahead of
// the cursor is found empty.
std::int64_t BucketEventStore::earliestCandidateBucket() const {
    std::int64_t best = kNoBucket;
    const bool none = std::all_of(shards_.begin(), shards_.end(),
                                  [](const Shard& shard) { return shard.candidateCount == 0; });
    if (none) {
        return best;
    }
    for (const CandidateSlot& slot : candidates_) {
        if (slot.handle != kNoCauseHandle) {
            best = std::min(best, slot.bucket);
        }
    }
    return best;
}

void BucketEventStore::resizeCandidates(std::size_t count) {
    candidates_.resize(count);
    candidateLinks_.resize(count);
}

// A slot taken by a candidate the caller did not name as the target's earlier one (a resident import
// can leave the store and the engine's candidates apart): that event stays live, as an ordinary one.
void BucketEventStore::demoteCandidate(Shard& shard, std::uint32_t target, std::vector<JorvEvent>& far) {
    const JorvEvent event = candidateEvent(target, candidates_[target]);
    const std::int64_t bucket = candidates_[target].bucket;
    unlinkCandidate(shard, target);
    shard.live.insert(event.handle);
    place(shard, event, bucket, far);
}

void BucketEventStore::takeCandidates(Shard& shard, std::int64_t bucket, std::vector<JorvEvent>& out) {
    std::uint32_t t = shard.candidateHeads[ringIndex(bucket)];
    while (t != kNoSlot) {
        const std::uint32_t next = candidateLinks_[t].next;
        if (candidates_[t].bucket == bucket) {
            out.push_back(candidateEvent(t, candidates_[t]));
            unlinkCandidate(shard, t);
        }
        t = next;
    }
}

std::uint32_t BucketEventStore::candidateTargetOf(std::uint64_t handle) {
    const bool none = std::all_of(shards_.begin(), shards_.end(),
                                  [](const Shard& shard) { return shard.candidateCount == 0; });
    if (none) {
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
