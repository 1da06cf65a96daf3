#pragma once
// The event store of every window engine: a calendar ring of N buckets, each d_min wide, and an overflow
// list for events at or beyond cursor + N buckets. A window is one bucket [k x d_min, (k + 1) x d_min);
// nextWindow drains the first one with live events and closes every bucket it passes, so later
// insertions there fail. Cancellation only drops the handle from the live set; the event itself goes
// when its bucket is drained, or in a sweep once cancelled events outnumber the live ones. Event times
// are never negative. Not thread-safe.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "jorv/events/event_store.hpp"
#include "jorv/events/handle_set.hpp"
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
    // Throws CausalityViolation for a handle not yet reserved, one that is live or whose cancelled event
    // is still pending, or a time before the cursor or before 0; a throw changes nothing.
    std::uint64_t insertReserved(const JorvEvent& event) override;
    // Throws TimeOverflow "JORV event sequence reservation exhausted" when n handles are not left.
    std::uint64_t reserveSequence(std::uint64_t n) override;
    std::uint64_t nextSequence() const override { return nextSequence_; }
    bool cancel(std::uint64_t handle) override;
    bool empty() const override { return live_.empty(); }
    std::uint64_t liveCount() const { return live_.size(); }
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

    std::int64_t bucketOf(ModelTime time) const { return bucketDivider_.divide(time); }
    // Whether `bucket` (never below the cursor) belongs in the ring rather than the overflow list;
    // written so that cursor + N cannot overflow.
    bool inRing(std::int64_t bucket) const {
        return static_cast<std::uint64_t>(bucket - cursor_) < bucketCount_;
    }
    std::vector<JorvEvent>& slotOf(std::int64_t bucket) {
        const auto b = static_cast<std::uint64_t>(bucket);
        return ring_[slotMask_ != 0 ? b & slotMask_ : b % bucketCount_];
    }
    std::int64_t bucketsStartingBefore(ModelTime until) const;
    std::uint64_t takeHandle();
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
    HandleSet live_;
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
