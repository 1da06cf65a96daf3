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
    // Throws as insert does, after `previous` is cancelled.
    std::uint64_t replaceCandidate(NodeId target, std::uint64_t previous, ModelTime time,
                                   double bound) override;
    void adoptCandidates(std::span<const std::uint64_t> handlesByTarget) override;
    bool empty() const override { return live_.empty() && candidateCount_ == 0; }
    std::uint64_t liveCount() const { return live_.size() + candidateCount_; }
    // Throws TimeOverflow "JORV model time overflow", before removing anything, when the window's end
    // leaves the int64 range.
    bool nextWindow(ModelTime until, std::vector<JorvEvent>& out, ModelTime& windowStart,
                    ModelTime& windowEnd) override;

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

    // A target's pending candidate; handle kNoCauseHandle when it has none.
    struct CandidateSlot {
        ModelTime time = 0;
        double bound = 0.0;
        std::uint64_t handle = kNoCauseHandle;
        std::int64_t bucket = 0;
        std::uint32_t next = kNoSlot;
        std::uint32_t previous = kNoSlot;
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
    std::vector<JorvEvent>& slotOf(std::int64_t bucket) { return ring_[ringIndex(bucket)]; }
    std::int64_t bucketsStartingBefore(ModelTime until) const;
    std::uint64_t takeHandle();
    // insert without the call through the interface; `event` takes its handle.
    void insertOne(JorvEvent& event);
    void place(const JorvEvent& event, std::int64_t bucket);
    std::optional<std::int64_t> nextLiveBucket(std::int64_t limit);
    void moveCursorTo(std::int64_t bucket);
    void migrateOverflow();
    void takeLiveInOrder(const std::vector<JorvEvent>& slot, ModelTime windowStart,
                         std::vector<JorvEvent>& out);
    void growFromSpare(std::vector<JorvEvent>& slot);
    void releaseSlot(std::vector<JorvEvent>& slot);
    const HandleSet& cancelledPending();
    void sweepCancelled();
    void clearContents();
    void recomputeOverflowMin();
    // The error of an event for a bucket the cursor has passed.
    LookaheadViolation closedWindow(const JorvEvent& event, std::int64_t bucket) const;
    bool cancelStored(std::uint64_t handle);
    bool candidateDue(std::int64_t bucket) const;
    std::int64_t earliestCandidateBucket() const;
    void linkCandidate(std::uint32_t target, ModelTime time, double bound, std::uint64_t handle);
    void unlinkCandidate(std::uint32_t target);
    void demoteCandidate(std::uint32_t target);
    void takeCandidates(std::int64_t bucket);
    static JorvEvent candidateEvent(NodeId target, const CandidateSlot& slot);
    // The target whose slot holds `handle`, or kNoSlot.
    std::uint32_t candidateTargetOf(std::uint64_t handle);

    ModelTime dMin_;
    TimeDivider bucketDivider_;
    std::uint64_t bucketCount_;
    // bucketCount_ - 1 when the count is a power of two, so the common ring needs no division; else 0.
    std::uint64_t slotMask_;
    std::vector<std::vector<JorvEvent>> ring_;
    // Large buffers of drained slots, handed to slots near the cursor as they fill, so the ring's
    // memory follows the pending events, not N times the largest window.
    std::vector<std::vector<JorvEvent>> spareSlots_;
    std::vector<JorvEvent> overflow_;
    // Smallest bucket in the overflow list, kNoBucket when it is empty; spares passes that move nothing.
    std::int64_t overflowMinBucket_ = kNoBucket;
    LiveHandles live_;
    std::vector<CandidateSlot> candidates_;
    // The first candidate of each ring slot's list.
    std::vector<std::uint32_t> candidateHeads_;
    std::uint64_t candidateCount_ = 0;
    // (handle, target) of every candidate, sorted; gathered only when cancel or insertReserved asks
    // about a handle that is no ordinary live event.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> candidateIndex_;
    bool candidateIndexValid_ = true;
    // Scratch of nextWindow: the candidates of the drained bucket.
    std::vector<JorvEvent> drainedCandidates_;
    std::vector<JorvEvent> mergeScratch_;
    // Handles of the cancelled events still lying in the ring or the overflow list, gathered only when
    // insertReserved asks: cancellation and draining then cost no more than a live-set update, and a
    // run of reserved insertions (a resident backend's) gathers once.
    HandleSet cancelledIndex_;
    bool cancelledIndexValid_ = true;
    // Cancelled events still lying in the ring or the overflow list.
    std::uint64_t cancelledPending_ = 0;
    struct SortKey {
        std::uint64_t key;
        std::size_t index;
    };
    // Scratch of nextWindow, kept to spare an allocation per window.
    std::vector<SortKey> sortKeys_;
    std::vector<SortKey> sortScratch_;
    std::int64_t cursor_ = 0;
    bool started_ = false;
    std::uint64_t nextSequence_ = 0;
};

}  // namespace Trelvik::Core::Jorv
