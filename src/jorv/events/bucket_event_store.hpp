#pragma once
// The event store of every window engine: a calendar ring of N buckets, each d_min wide, and an overflow
// list for events at or beyond cursor + N buckets. A window is one bucket [k x d_min, (k + 1) x d_min);
// nextWindow drains the first one with live events and closes every bucket it passes, so later
// insertions there fail. Cancellation only drops the handle from the live set; the event itself goes
// when its bucket is drained, or in a sweep once cancelled events outnumber the live ones. Event times
// are never negative. Not thread-safe.
//
// Candidates stored through replaceCandidate live apart, one slot per target, each linked into the list
// of its ring slot (whatever its distance: a far one waits there for the ring to come round), so the
// redraws of a busy neuron unlink and relink in O(1) and leave no dead events behind. Every other call
// sees them as the kind-1 events they stand for.
//
// The store may be split into shards, each holding the events and candidates of one range of targets
// with a ring, candidate lists and live handles of its own. A window may then be drained, and the
// events of a window's commit stored, one shard per thread: openWindow, takeOpenShard for every shard,
// closeOpenWindow; and prepareShardedCommit, storeInShard and relinkCandidateInShard for every shard,
// finishShardedCommit. A commit may open the following window ahead (openFollowingWindow, before the
// per-shard steps), and each shard's steps may then end with its takeOpenShard of that window, which
// closeOpenWindow or abandonOpenWindow ends after finishShardedCommit. Between those steps calls for
// different shards may run at once; everything else runs on one thread.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/events/event_store.hpp"
#include "jorv/events/handle_set.hpp"
#include "jorv/events/live_handles.hpp"
#include "jorv/events/time_divider.hpp"

namespace Trelvik::Core::Jorv {

// The ring size the window engine uses.
inline constexpr std::uint64_t kDefaultBucketCount = 4096;

class BucketEventStore final : public IEventStore {
public:
    // Throws InvalidLookahead for d_min <= 0 or fewer than four buckets.
    BucketEventStore(ModelTime dMin, std::uint64_t bucketCount);

    const char* name() const override { return "bucket"; }
    ModelTime dMin() const { return dMin_; }
    std::uint64_t bucketCount() const { return bucketCount_; }

    // Throws LookaheadViolation for a negative time or a bucket already drained, and TimeOverflow when
    // the handles are exhausted; a throw changes nothing.
    std::uint64_t insert(const JorvEvent& event) override;
    void insertAll(std::span<JorvEvent> events) override;
    // Throws CausalityViolation for a handle not yet reserved, one that is live or whose cancelled event
    // is still pending, or a time before the cursor or before 0; a throw changes nothing.
    std::uint64_t insertReserved(const JorvEvent& event) override;
    // Throws TimeOverflow "JORV event sequence reservation exhausted" when n handles are not left.
    std::uint64_t reserveSequence(std::uint64_t n) override;
    std::uint64_t nextSequence() const override { return nextSequence_; }
    bool cancel(std::uint64_t handle) override;
    // insert without the call through the interface, for a caller that knows the store's type (a
    // fan-out, event by event); `event` takes its handle.
    void insertDelivery(JorvEvent& event) {
        if (event.time < 0) {
            throw timeBeforeZero(event);
        }
        const std::int64_t bucket = bucketOf(event.time);
        if (started_ && bucket < cursor_) {
            throw closedWindow(event, bucket);
        }
        event.handle = takeHandle();
        Shard& shard = shardFor(event.target);
        shard.live.insert(event.handle);
        place(shard, event, bucket, overflow_);
    }
    // insertDelivery for a run of deliveries with no other call on the store between them (one
    // target's fan-out): what every insertion reads of the store is read once, as the events written to
    // the ring could otherwise alias it. Once finish() has run the store is as insertDelivery would
    // have left it, so a throw part-way keeps the deliveries before it. Must not outlive the run.
    class DeliveryWriter;
    // Throws as insert does, after `previous` is cancelled. The common redraws (the slot holds
    // `previous`, or nothing when there is none, and the new candidate, if any, is stored) are inlined
    // into a caller that knows the store's type: the engine makes one per target and window.
    std::uint64_t replaceCandidate(NodeId target, std::uint64_t previous, ModelTime time,
                                   double bound) override {
        if (target < candidates_.size() && time < 0 && candidates_[target].handle == previous) {
            if (previous != kNoCauseHandle) {
                candidateIndexValid_ = false;
                unlinkCandidate(shardFor(target), static_cast<std::uint32_t>(target));
            }
            return kNoCauseHandle;
        }
        if (target < candidates_.size() && time >= 0 && nextSequence_ != ~std::uint64_t{0}) {
            const auto t = static_cast<std::uint32_t>(target);
            const std::int64_t bucket = bucketOf(time);
            if (candidates_[t].handle == previous && !(started_ && bucket < cursor_)) {
                Shard& shard = shardFor(target);
                candidateIndexValid_ = false;
                if (previous != kNoCauseHandle) {
                    unlinkCandidate(shard, t);
                }
                const std::uint64_t handle = nextSequence_++;
                linkCandidate(shard, t, time, bound, handle, bucket);
                return handle;
            }
        }
        return replaceCandidateElsewhere(target, previous, time, bound);
    }
    void adoptCandidates(std::span<const std::uint64_t> handlesByTarget) override;
    bool empty() const override;
    std::uint64_t liveCount() const;
    // Throws TimeOverflow "JORV model time overflow", before removing anything, when the window's end
    // leaves the int64 range.
    bool nextWindow(ModelTime until, std::vector<JorvEvent>& out, ModelTime& windowStart,
                    ModelTime& windowEnd) override;

    // Splits the store into `count` shards of `size` targets each, [s x size, (s + 1) x size), the last
    // one taking every target above; keeps every live event and candidate. Throws std::invalid_argument
    // for no shard, no target in a shard, or a range that cannot hold the shards.
    void setTargetShards(NodeId size, std::uint32_t count);
    std::uint32_t shardCount() const { return static_cast<std::uint32_t>(shards_.size()); }
    NodeId shardSize() const { return shardSize_; }
    std::uint32_t shardOf(NodeId target) const {
        if (target >= lastShardStart_) {
            return shardCount() - 1;
        }
        return static_cast<std::uint32_t>(shardDivider_.divide(static_cast<std::int64_t>(target)));
    }

    // nextWindow in steps: openWindow finds the window and closes every bucket before it (false and
    // throws as nextWindow); then either takeOpenWindow takes all of it as nextWindow does, or
    // takeOpenShard takes each shard's events of it sorted by (target, time, handle) and
    // closeOpenWindow ends it. eventsInOpenWindow is at least the number of its events other than
    // candidates.
    bool openWindow(ModelTime until, ModelTime& windowStart, ModelTime& windowEnd);
    void takeOpenWindow(std::vector<JorvEvent>& out);
    std::size_t eventsInOpenWindow() const;
    void takeOpenShard(std::uint32_t shard, std::vector<JorvEvent>& out);
    // takeOpenShard for a caller that keeps the events in a form of its own: count(n) with their
    // number, then visit(const JorvEvent&) for each in that order, straight from where the store holds
    // them. Neither may throw.
    template <typename Count, typename Visit>
    void takeOpenShardInto(std::uint32_t index, Count&& count, Visit&& visit) {
        Shard& shard = shards_[index];
        std::vector<JorvEvent>& slot = shard.ring[ringIndex(openBucket_)];
        orderOpenShard(shard, slot);
        std::vector<SortKey>& keys = shard.sortKeys;
        const std::vector<JorvEvent>& candidates = shard.taken;
        count(keys.size() + candidates.size());
        // The keys come sorted by target alone; each run of one target is put in (time, handle) order
        // as it is reached, its events just asked for by the prefetch, so the slot is read once.
        const std::size_t n = keys.size();
        std::size_t c = 0;
        NodeId candidateTarget = c < candidates.size() ? candidates[c].target : ~NodeId{0};
        const auto visitCandidatesBefore = [&](const JorvEvent& event) {
            while (candidateTarget <= event.target && targetBefore(candidates[c], event)) {
                visit(candidates[c++]);
                candidateTarget = c < candidates.size() ? candidates[c].target : ~NodeId{0};
            }
        };
        for (std::size_t k = 0; k < n;) {
            // The keys point all over a slot that may not fit the nearer caches.
            if (k + kGatherPrefetchAhead < n) {
                __builtin_prefetch(&slot[keys[k + kGatherPrefetchAhead].index]);
            }
            if (k + 1 == n || keys[k + 1].key != keys[k].key) {
                const JorvEvent& event = slot[keys[k++].index];
                visitCandidatesBefore(event);
                visit(event);
                continue;
            }
            std::size_t end = k + 2;
            while (end < n && keys[end].key == keys[k].key) {
                ++end;
            }
            orderRun(keys, k, end, slot);
            for (; k < end; ++k) {
                const JorvEvent& event = slot[keys[k].index];
                visitCandidatesBefore(event);
                visit(event);
            }
        }
        for (; c < candidates.size(); ++c) {
            visit(candidates[c]);
        }
        releaseSlot(shard, slot);
    }
    void closeOpenWindow();

    // A window's commit in steps, for events and candidates whose handles the caller took from
    // reserveSequence in the order insert and replaceCandidate would have taken them, and whose times
    // lie at or after the cursor: prepareShardedCommit once for targets below `targets`, then per
    // shard storeInShard for its events and relinkCandidateInShard (replaceCandidate with the handle
    // given) for its targets, then finishShardedCommit.
    void prepareShardedCommit(NodeId targets);
    void storeInShard(std::uint32_t shard, const JorvEvent& event);
    void relinkCandidateInShard(std::uint32_t shard, NodeId target, std::uint64_t previous, ModelTime time,
                                double bound, std::uint64_t handle);
    void finishShardedCommit();
    // Opens the bucket at the cursor as the next window when it starts before `until` and its end
    // fits the time range; false changes nothing. Right for the commit only when no shard's steps
    // reach another shard (no earlier candidate handle that is neither the target's slot's nor gone):
    // each shard is then complete for that bucket once its own events are stored.
    bool openFollowingWindow(ModelTime until, ModelTime& windowStart, ModelTime& windowEnd);
    // Ends a window opened ahead in which no shard found a live event: the cursor stays, as a store
    // whose next window had not been looked for.
    void abandonOpenWindow() { openBucket_ = kNoBucket; }
    // The handle of the target's candidate slot; kNoCauseHandle when it has none.
    std::uint64_t candidateHandle(NodeId target) const {
        return target < candidates_.size() ? candidates_[target].handle : kNoCauseHandle;
    }
    // Asks the cache for the target's candidate slot and its links ahead of relinkCandidateInShard or
    // replaceCandidate.
    void prefetchCandidate(NodeId target) const {
        if (target < candidates_.size()) {
            __builtin_prefetch(&candidates_[target], 1);
            __builtin_prefetch(&candidateLinks_[target], 1);
        }
    }

    std::vector<std::uint8_t> saveCheckpoint() const override;
    // All or nothing; refuses another d_min or bucket count, a negative cursor, an unstarted blob with a
    // cursor other than 0, negative times, events before a started cursor, and handles that repeat or
    // were never assigned.
    bool loadCheckpoint(BlobCursor cursor) override;

private:
    static constexpr std::int64_t kNoBucket = std::numeric_limits<std::int64_t>::max();
    static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
    // Targets from here on keep their candidates as ordinary events, so a stray target number cannot
    // make the slot table huge.
    static constexpr NodeId kMaxCandidateSlots = NodeId{1} << 26;
    // How many events ahead a take asks the cache for the event it gathers.
    static constexpr std::size_t kGatherPrefetchAhead = 8;

    // A target's pending candidate; handle kNoCauseHandle when it has none.
    struct CandidateSlot {
        ModelTime time = 0;
        double bound = 0.0;
        std::uint64_t handle = kNoCauseHandle;
        std::int64_t bucket = 0;
    };
    // Where a target's candidate lies in its ring slot's list. Kept apart from the slots: a relink
    // touches the links of up to three other targets, scattered over the network, and the links of
    // every target fit a cache level the slots would not.
    struct CandidateLink {
        std::uint32_t next = kNoSlot;
        std::uint32_t previous = kNoSlot;
    };

    struct SortKey {
        std::uint64_t key;
        std::size_t index;
    };
    // What sorting a window's events needs to know of them, gathered as they are taken; the span of
    // their handles only where a sort asks for it.
    struct KeyRange {
        std::uint64_t last = 0;
        NodeId lowTarget = ~NodeId{0};
        NodeId highTarget = 0;
        bool inHandleOrder = true;
        void add(const JorvEvent& event, bool first) {
            inHandleOrder = inHandleOrder && (first || last < event.handle);
            last = event.handle;
            lowTarget = std::min(lowTarget, event.target);
            highTarget = std::max(highTarget, event.target);
        }
    };

    // The events and candidates of one range of targets. Every event lies in the shard of its target,
    // and so do its live handle and, once cancelled, its count in cancelledPending. On cache lines of
    // its own, since neighbouring shards are written by different threads at once.
    struct alignas(64) Shard {
        std::vector<std::vector<JorvEvent>> ring;
        // The first candidate of each ring slot's list.
        std::vector<std::uint32_t> candidateHeads;
        LiveHandles live;
        std::uint64_t candidateCount = 0;
        // Cancelled events still lying in the ring or the overflow list.
        std::uint64_t cancelledPending = 0;
        // Large buffers of drained slots, handed to slots near the cursor as they fill, so the ring's
        // memory follows the pending events, not N times the largest window.
        std::vector<std::vector<JorvEvent>> spareSlots;
        // What a sharded commit leaves for finishShardedCommit: events beyond the ring, for the
        // overflow list, and earlier candidate handles that were no candidate slot's.
        std::vector<JorvEvent> farEvents;
        std::vector<std::uint64_t> staleCandidates;
        // Scratch of takeOpenShard: the window's candidates, and the keys of its other events.
        std::vector<JorvEvent> taken;
        std::vector<SortKey> sortKeys;
        std::vector<SortKey> sortScratch;
    };

    std::int64_t bucketOf(ModelTime time) const { return bucketDivider_.divide(time); }
    // Whether `bucket` (never below the cursor) belongs in the ring rather than the overflow list;
    // written so that cursor + N cannot overflow.
    bool inRing(std::int64_t bucket) const {
        return static_cast<std::uint64_t>(bucket - cursor_) < bucketCount_;
    }
    std::size_t ringIndex(std::int64_t bucket) const {
        const auto b = static_cast<std::uint64_t>(bucket);
        return static_cast<std::size_t>(slotMask_ != 0 ? b & slotMask_ : b % bucketCount_);
    }
    Shard& shardFor(NodeId target) { return shards_[shardOf(target)]; }
    const Shard& shardFor(NodeId target) const { return shards_[shardOf(target)]; }
    bool isLive(const JorvEvent& event) const { return shardFor(event.target).live.contains(event.handle); }
    std::int64_t bucketsStartingBefore(ModelTime until) const;
    std::uint64_t takeHandle() {
        // The all-ones handle means "no cause"; handing it out would also wrap the counter to 0.
        if (nextSequence_ == ~std::uint64_t{0}) {
            throw sequenceExhausted();
        }
        return nextSequence_++;
    }
    static TimeOverflow sequenceExhausted();
    // Files an event of `shard` under `bucket`; one beyond the ring goes to `far`.
    void place(Shard& shard, const JorvEvent& event, std::int64_t bucket, std::vector<JorvEvent>& far) {
        if (!inRing(bucket)) {
            placeFar(event, bucket, far);
            return;
        }
        std::vector<JorvEvent>& slot = shard.ring[ringIndex(bucket)];
        if (slot.size() == slot.capacity()) {
            growSlot(shard, slot, bucket);
        }
        slot.push_back(event);
    }
    void place(const JorvEvent& event, std::int64_t bucket) { place(shardFor(event.target), event, bucket, overflow_); }
    void placeFar(const JorvEvent& event, std::int64_t bucket, std::vector<JorvEvent>& far);
    // Makes room in a full slot, from a spare buffer near the cursor.
    void growSlot(Shard& shard, std::vector<JorvEvent>& slot, std::int64_t bucket);
    std::optional<std::int64_t> nextLiveBucket(std::int64_t limit);
    void moveCursorTo(std::int64_t bucket);
    void migrateOverflow();
    // The live events of `events` (each shard's erased from its live handles) sorted by (time, handle).
    void takeLiveInOrder(const std::vector<JorvEvent>& events, ModelTime windowStart, std::vector<JorvEvent>& out);
    void sortTaken(std::vector<SortKey>& keys, std::vector<SortKey>& scratch, const std::vector<JorvEvent>& events,
                   const KeyRange& range, bool byTarget, ModelTime windowStart) const;
    // Puts keys [begin, end), which point into `events`, in (time, handle) order.
    static void orderRun(std::vector<SortKey>& keys, std::size_t begin, std::size_t end,
                         const std::vector<JorvEvent>& events);
    // The order of a take: by target, then by time and handle.
    static bool targetBefore(const JorvEvent& a, const JorvEvent& b) {
        return a.target != b.target ? a.target < b.target : eventBefore(a, b);
    }
    // Erases the live events of the shard's open slot from its live handles and leaves their keys in
    // the shard's sortKeys in target order (a target's run in take order only once the take puts it
    // so), and its candidates of the window in taken, sorted; the slot stays until released.
    void orderOpenShard(Shard& shard, const std::vector<JorvEvent>& slot);
    std::uint64_t replaceCandidateElsewhere(NodeId target, std::uint64_t previous, ModelTime time, double bound);
    void growFromSpare(Shard& shard, std::vector<JorvEvent>& slot);
    void releaseSlot(Shard& shard, std::vector<JorvEvent>& slot);
    const HandleSet& cancelledPending();
    std::uint64_t cancelledTotal() const;
    std::uint64_t liveStoredTotal() const;
    void sweepIfCancelledOutnumber();
    void sweepCancelled();
    void clearContents();
    void resetShards(std::size_t count);
    void recomputeOverflowMin();
    // The error of an event for a bucket the cursor has passed.
    LookaheadViolation closedWindow(const JorvEvent& event, std::int64_t bucket) const;
    static LookaheadViolation timeBeforeZero(const JorvEvent& event);
    bool cancelStored(std::uint64_t handle);
    bool candidateDue(std::int64_t bucket) const;
    std::int64_t earliestCandidateBucket() const;
    // replaceCandidate for a target with a slot, once the handle is known; a previous handle that no
    // slot holds goes to `stale`.
    void relinkCandidate(Shard& shard, std::uint32_t target, std::uint64_t previous, ModelTime time, double bound,
                         std::uint64_t handle, std::vector<JorvEvent>& far, std::vector<std::uint64_t>& stale);
    void linkCandidate(Shard& shard, std::uint32_t target, ModelTime time, double bound, std::uint64_t handle) {
        linkCandidate(shard, target, time, bound, handle, bucketOf(time));
    }
    void linkCandidate(Shard& shard, std::uint32_t target, ModelTime time, double bound, std::uint64_t handle,
                       std::int64_t bucket) {
        CandidateSlot& slot = candidates_[target];
        slot.time = time;
        slot.bound = bound;
        slot.handle = handle;
        slot.bucket = bucket;
        std::uint32_t& head = shard.candidateHeads[ringIndex(bucket)];
        candidateLinks_[target] = {head, kNoSlot};
        if (head != kNoSlot) {
            candidateLinks_[head].previous = target;
        }
        head = target;
        ++shard.candidateCount;
    }
    void resizeCandidates(std::size_t count);
    void unlinkCandidate(Shard& shard, std::uint32_t target) {
        CandidateSlot& slot = candidates_[target];
        CandidateLink& link = candidateLinks_[target];
        if (link.previous != kNoSlot) {
            candidateLinks_[link.previous].next = link.next;
        } else {
            shard.candidateHeads[ringIndex(slot.bucket)] = link.next;
        }
        if (link.next != kNoSlot) {
            candidateLinks_[link.next].previous = link.previous;
        }
        slot.handle = kNoCauseHandle;
        link = CandidateLink{};
        --shard.candidateCount;
    }
    void demoteCandidate(Shard& shard, std::uint32_t target, std::vector<JorvEvent>& far);
    // Moves the shard's candidates of `bucket` out of their slots onto the end of `out`.
    void takeCandidates(Shard& shard, std::int64_t bucket, std::vector<JorvEvent>& out);
    static JorvEvent candidateEvent(NodeId target, const CandidateSlot& slot);
    // The target whose slot holds `handle`, or kNoSlot.
    std::uint32_t candidateTargetOf(std::uint64_t handle);

    ModelTime dMin_;
    TimeDivider bucketDivider_;
    std::uint64_t bucketCount_;
    // bucketCount_ - 1 when the count is a power of two, so the common ring needs no division; else 0.
    std::uint64_t slotMask_;
    std::vector<Shard> shards_;
    // Shards of any size: a division by the size through a multiply, and the first target of the
    // last shard, from which on every target is the last shard's (so the divided targets stay far
    // below 2^63).
    NodeId shardSize_ = ~NodeId{0} >> 1;
    TimeDivider shardDivider_{static_cast<std::int64_t>(~NodeId{0} >> 1)};
    NodeId lastShardStart_ = 0;
    std::vector<JorvEvent> overflow_;
    // Smallest bucket in the overflow list, kNoBucket when it is empty; spares passes that move nothing.
    std::int64_t overflowMinBucket_ = kNoBucket;
    std::vector<CandidateSlot> candidates_;
    std::vector<CandidateLink> candidateLinks_;  // one per slot
    // (handle, target) of every candidate, sorted; gathered only when cancel or insertReserved asks
    // about a handle that is no ordinary live event.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> candidateIndex_;
    bool candidateIndexValid_ = true;
    // Scratch of nextWindow: the window's events of every shard, and its candidates.
    std::vector<JorvEvent> gathered_;
    std::vector<JorvEvent> drainedCandidates_;
    std::vector<JorvEvent> mergeScratch_;
    // Handles of the cancelled events still lying in the ring or the overflow list, gathered only when
    // insertReserved asks: cancellation and draining then cost no more than a live-set update, and a
    // run of reserved insertions (a resident backend's) gathers once.
    HandleSet cancelledIndex_;
    bool cancelledIndexValid_ = true;
    // Scratch of nextWindow, kept to spare an allocation per window.
    std::vector<SortKey> sortKeys_;
    std::vector<SortKey> sortScratch_;
    // The bucket between openWindow and closeOpenWindow; kNoBucket otherwise.
    std::int64_t openBucket_ = kNoBucket;
    std::int64_t cursor_ = 0;
    bool started_ = false;
    std::uint64_t nextSequence_ = 0;
};

class BucketEventStore::DeliveryWriter {
public:
    explicit DeliveryWriter(BucketEventStore& store)
        : store_(store),
          shard_(store.shards_.size() == 1 && store.slotMask_ != 0 ? &store.shards_[0] : nullptr),
          ring_(store.shards_[0].ring.data()),
          divider_(store.bucketDivider_),
          openFrom_(store.started_ ? store.cursor_ : std::numeric_limits<std::int64_t>::min()),
          cursor_(store.cursor_),
          bucketCount_(store.bucketCount_),
          slotMask_(store.slotMask_),
          next_(store.nextSequence_),
          first_(store.nextSequence_) {}

    void insertDelivery(JorvEvent& event) {
        if (shard_ == nullptr) {
            store_.insertDelivery(event);
            return;
        }
        if (event.time < 0) {
            finish();
            throw timeBeforeZero(event);
        }
        const std::int64_t bucket = divider_.divide(event.time);
        if (bucket < openFrom_) {
            finish();
            throw store_.closedWindow(event, bucket);
        }
        if (next_ == ~std::uint64_t{0}) {
            finish();
            throw sequenceExhausted();
        }
        event.handle = next_++;
        store_.nextSequence_ = next_;
        if (static_cast<std::uint64_t>(bucket - cursor_) >= bucketCount_) {
            store_.placeFar(event, bucket, store_.overflow_);
            return;
        }
        std::vector<JorvEvent>& slot = ring_[static_cast<std::uint64_t>(bucket) & slotMask_];
        if (slot.size() == slot.capacity()) {
            store_.growSlot(*shard_, slot, bucket);
        }
        slot.push_back(event);
    }
    // Makes the handles given out live; called once the run ends, also when it ends by a throw.
    void finish() {
        if (shard_ != nullptr && next_ != first_) {
            shard_->live.insertFresh(first_, next_ - first_);
            first_ = next_;
        }
    }

private:
    BucketEventStore& store_;
    // Null where the store has several shards or a ring of another size: each insertion then goes
    // through insertDelivery.
    Shard* shard_;
    std::vector<JorvEvent>* ring_;
    TimeDivider divider_;
    // Buckets below this one are closed.
    std::int64_t openFrom_;
    std::int64_t cursor_;
    std::uint64_t bucketCount_;
    std::uint64_t slotMask_;
    std::uint64_t next_;
    // The first handle not yet made live: a run's handles are fresh and consecutive, so they become
    // live in one step.
    std::uint64_t first_;
};

}  // namespace Trelvik::Core::Jorv
