/*
 * Tests a calendar-queue event store: time is cut into buckets of width d_min, near buckets live
 * in a ring, later ones in an overflow, and a cursor marks the first bucket not yet closed. Most
 * tests insert events, take windows with drain, and compare handles, bounds and error texts.
 * Checkpoint tests build blobs byte by byte with blobOf, or compare two saves, since equal bytes
 * mean equal saved state. The random tests drive the store and ReferenceStore, a sorted map,
 * through the same operations, optionally split into shards by target, and demand identical
 * handles and windows.
 */
#include "jorv/events/bucket_event_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/events/event_store_format.hpp"
#include "jorv/events/jorv_event_record.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr ModelTime kMs = 1'000'000;
constexpr ModelTime kMaxTime = std::numeric_limits<ModelTime>::max();

// The handle is left alone because insert assigns it; withHandle sets it for insertReserved and
// for blobs. The fixed source 9 shows up in the full error text that the window test compares.
JorvEvent eventAt(ModelTime time, NodeId target = 1, std::uint8_t kind = EventKind::kSynapticDelivery) {
    JorvEvent event;
    event.time = time;
    event.kind = kind;
    event.source = 9;
    event.target = target;
    event.value = 0.5;
    return event;
}

// The result of one window request. When nothing was found, start and end keep their zeros, which
// the random test compares as well.
struct Window {
    bool found = false;
    ModelTime start = 0;
    ModelTime end = 0;
    std::vector<JorvEvent> events;
};

// Starts from a fresh Window on each call, so events of an earlier window cannot leak into a
// comparison.
Window drain(IEventStore& store, ModelTime until) {
    Window window;
    window.found = store.nextWindow(until, window.events, window.start, window.end);
    return window;
}

std::vector<std::uint64_t> handlesOf(const std::vector<JorvEvent>& events) {
    std::vector<std::uint64_t> handles;
    for (const JorvEvent& event : events) {
        handles.push_back(event.handle);
    }
    return handles;
}

// The defaults describe an unstarted store built with d_min kMs and four buckets that has handed
// out no handles. A test names just the fields that differ, for example {.cursor = 3, .started =
// 1, .nextSequence = 2}.
struct BlobHeader {
    ModelTime dMin = kMs;
    std::uint64_t bucketCount = 4;
    std::int64_t cursor = 0;
    std::uint8_t started = 0;
    std::uint64_t nextSequence = 0;
};

// A "JORVBKT1" blob written field by field, with the events in the order given.
Blob blobOf(const BlobHeader& header, const std::vector<JorvEvent>& events) {
    Blob bytes;
    appendMagic(bytes, "JORVBKT1");
    appendWord(bytes, header.dMin);
    appendWord(bytes, header.bucketCount);
    appendWord(bytes, header.cursor);
    appendByte(bytes, header.started);
    appendWord(bytes, header.nextSequence);
    // The count is taken from the vector, so it agrees with the records that follow; a test that
    // wants a wrong count has to patch the finished bytes.
    appendWord(bytes, static_cast<std::uint64_t>(events.size()));
    for (const JorvEvent& event : events) {
        appendEventRecord(bytes, event);
    }
    return bytes;
}

// Takes the event by value, so the caller's event keeps its own handle and one event can serve in
// several cases.
JorvEvent withHandle(JorvEvent event, std::uint64_t handle) {
    event.handle = handle;
    return event;
}

TEST(BucketEventStore, ConstructionNeedsPositiveDMinAndFourBuckets) {
    // The row {-1, 2} breaks both rules and expects the d_min message, which fixes the order of
    // the two checks. The row {1, 4} holds the smallest accepted values.
    const struct {
        ModelTime dMin;
        std::uint64_t buckets;
        const char* message;
    } cases[] = {
        {0, 4, "the event store needs a positive d_min"},
        {-1, 2, "the event store needs a positive d_min"},
        {1, 3, "the calendar ring needs at least four buckets"},
        {1, 4, "<no error>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidLookahead>([&] { BucketEventStore(c.dMin, c.buckets); }), c.message);
    }
    EXPECT_STREQ(BucketEventStore(1, 4).name(), "bucket");
}

TEST(BucketEventStore, OverflowEventsReachTheirRingSlotOnlyWhenTheCursorComesClose) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t late = store.insert(eventAt(5 * kMs + 1));  // bucket 5 >= 0 + 4: overflow
    const std::uint64_t early = store.insert(eventAt(1 * kMs));     // bucket 1 shares ring slot 1
    const Window first = drain(store, kMaxTime);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.start, 1 * kMs);
    EXPECT_EQ(first.end, 2 * kMs);
    EXPECT_EQ(handlesOf(first.events), std::vector<std::uint64_t>{early});
    const Window second = drain(store, kMaxTime);
    ASSERT_TRUE(second.found);
    EXPECT_EQ(second.start, 5 * kMs);
    EXPECT_EQ(handlesOf(second.events), std::vector<std::uint64_t>{late});
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(drain(store, kMaxTime).found);
}

TEST(BucketEventStore, SimultaneousEventsComeOutInHandleOrder) {
    BucketEventStore store(kMs, 4);
    // reserveSequence returns the first handle of a consecutive block. The higher one is stored
    // first, so insertion order and handle order disagree and the expected result can come just
    // from sorting.
    const std::uint64_t first = store.reserveSequence(2);
    store.insertReserved(withHandle(eventAt(2 * kMs, 3), first + 1));
    store.insertReserved(withHandle(eventAt(2 * kMs, 4), first));
    const std::uint64_t third = store.insert(eventAt(2 * kMs + 5));
    const Window window = drain(store, kMaxTime);
    EXPECT_EQ(handlesOf(window.events), (std::vector<std::uint64_t>{first, first + 1, third}));
    // Target 4 belongs to the event stored second under the lower handle, so this shows that the
    // whole event moved with its handle.
    EXPECT_EQ(window.events[0].target, 4U);
}

// Large windows, their slots in handle order or not, and handles too far apart to share a sort key
// with the time: every way of ordering a window gives (time, handle) order.
TEST(BucketEventStore, LargeWindowsComeOutInTimeThenHandleOrder) {
    std::mt19937_64 random(3);
    // Checks neighbours with eventBefore, so a pair out of order fails. An ASSERT leaves just this
    // lambda, not the test around it, so the later stores are still exercised.
    const auto expectOrdered = [](const Window& window, std::size_t count) {
        ASSERT_EQ(window.events.size(), count);
        for (std::size_t i = 1; i < count; ++i) {
            ASSERT_TRUE(eventBefore(window.events[i - 1], window.events[i])) << i;
        }
    };
    BucketEventStore inserted(kMs, 4);
    // A thousand events over 50 distinct times give about 20 per time, so the handle decides the
    // order in many places. All the times fall in bucket 1, which makes one large window.
    for (int i = 0; i < 1000; ++i) {
        inserted.insert(eventAt(kMs + static_cast<ModelTime>(random() % 50)));
    }
    expectOrdered(drain(inserted, kMaxTime), 1000);

    BucketEventStore reserved(kMs, 4);
    const std::uint64_t first = reserved.reserveSequence(1000);
    // Counting down stores handle first + 999 before first, so the slot is filled in descending
    // handle order.
    for (int i = 999; i >= 0; --i) {
        reserved.insertReserved(withHandle(eventAt(kMs + static_cast<ModelTime>(random() % 50)), first + i));
    }
    expectOrdered(drain(reserved, kMaxTime), 1000);

    std::vector<JorvEvent> spread;
    for (std::uint64_t i = 0; i < 200; ++i) {
        // The odd multiplier scatters the handles over nearly the whole 64-bit range, and the
        // shift by one clears the top bit. With nextSequence at all ones, each of them is below
        // the counter, as loadCheckpoint requires.
        spread.push_back(withHandle(eventAt(kMs + static_cast<ModelTime>(random() % 50)),
                                    (i * 0x9e3779b97f4a7c15ULL) >> 1));
    }
    BucketEventStore restored(kMs, 4);
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(blobOf({.nextSequence = ~std::uint64_t{0}}, spread))));
    expectOrdered(drain(restored, kMaxTime), 200);
}

TEST(BucketEventStore, WindowsAreOneBucketAndCloseWhatTheyPass) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t handle = store.insert(eventAt(2 * kMs + 900'000));
    // Bucket 2 starts at 2 ms, and a window is given out just when its bucket starts before until.
    // The event at 2.9 ms therefore stays. Because no window has been given out yet, this request
    // does not move the cursor either.
    EXPECT_FALSE(drain(store, 2 * kMs).found);
    // Still unstarted: any time is accepted.
    const std::uint64_t early = store.insert(eventAt(kMs / 2));
    EXPECT_TRUE(store.cancel(early));

    const Window window = drain(store, 3 * kMs);
    ASSERT_TRUE(window.found);
    EXPECT_EQ(window.start, 2 * kMs);
    EXPECT_EQ(window.end, 3 * kMs);
    EXPECT_EQ(handlesOf(window.events), std::vector<std::uint64_t>{handle});

    const std::uint64_t before = store.nextSequence();
    // Bucket 2 was closed by the window above, so the cursor is 3 and a time of 2.5 ms, bucket 2,
    // is too early. The kind 3 and target 7 are passed in to make those fields recognisable in the
    // message.
    EXPECT_EQ(errorOf<LookaheadViolation>([&] { store.insert(eventAt(2 * kMs + kMs / 2, 7, 3)); }),
              "JORV event inserted into an already processed window; d_min does not bound this edge "
              "(time=2500000, bucket=2, cursor=3, d_min=1000000, type=3, source=9, target=7)");
    // A refused insertion must not use up a handle: the next accepted event gets exactly the
    // number the counter showed before the refusal.
    EXPECT_EQ(store.nextSequence(), before);
    EXPECT_EQ(store.insert(eventAt(3 * kMs)), before);

    // An event at or after `until` still comes when its bucket starts before `until`.
    store.insert(eventAt(20 * kMs));
    // With until one step past 3 ms, bucket 3 starts before it and is handed out whole, while the
    // event at 20 ms stays behind.
    const Window partial = drain(store, 3 * kMs + 1);
    EXPECT_EQ(partial.start, 3 * kMs);
    // Buckets 4 to 9 are empty; asking up to 10 ms closes them.
    EXPECT_FALSE(drain(store, 10 * kMs).found);
    // The request up to 10 ms found nothing but moved the cursor to 10, because the store had
    // already started. Bucket 9 is now refused, and bucket 10 is the first one still open.
    EXPECT_EQ(errorOf<LookaheadViolation>([&] { store.insert(eventAt(9 * kMs)); }).substr(0, 40),
              "JORV event inserted into an already proc");
    store.insert(eventAt(10 * kMs));
    EXPECT_EQ(drain(store, kMaxTime).start, 10 * kMs);
}

TEST(BucketEventStore, CancelledEventsNeverComeOutNorAreSaved) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t kept = store.insert(eventAt(kMs));
    const std::uint64_t inRing = store.insert(eventAt(kMs + 1));
    const std::uint64_t inOverflow = store.insert(eventAt(30 * kMs));
    // One cancelled event sits in the ring and the other, at bucket 30, in the overflow, so both
    // places are covered. Cancelling again, an unknown handle and kNoCauseHandle all return false
    // and leave the live count alone.
    EXPECT_TRUE(store.cancel(inRing));
    EXPECT_TRUE(store.cancel(inOverflow));
    EXPECT_FALSE(store.cancel(inRing));
    EXPECT_FALSE(store.cancel(99));
    EXPECT_FALSE(store.cancel(kNoCauseHandle));
    EXPECT_EQ(store.liveCount(), 1U);

    // The reference has the same counter, 3, and the one live event, but never held the other two.
    // Equal bytes show that a save carries no trace of cancelled events.
    BucketEventStore reference(kMs, 4);
    reference.reserveSequence(3);
    reference.insertReserved(withHandle(eventAt(kMs), kept));
    EXPECT_EQ(store.saveCheckpoint(), reference.saveCheckpoint());

    EXPECT_EQ(handlesOf(drain(store, kMaxTime).events), std::vector<std::uint64_t>{kept});
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(drain(store, kMaxTime).found);
}

TEST(BucketEventStore, ACancelledOverflowEventTheCursorJumpsPastHoldsNothingBack) {
    BucketEventStore store(kMs, 4);
    store.insert(eventAt(0));
    // Taking bucket 0 starts the store and puts the cursor at 1. Bucket 10 is then at or beyond 1
    // + 4, so the event cancelled next lies in the overflow.
    ASSERT_TRUE(drain(store, kMaxTime).found);
    store.cancel(store.insert(eventAt(10 * kMs)));
    const std::uint64_t later = store.insert(eventAt(20 * kMs));
    // The only live event is in bucket 20, so nothing is found, yet the cursor moves to 15 and
    // passes bucket 10. The cancelled entry left there must neither surface nor block the later
    // window.
    EXPECT_FALSE(drain(store, 15 * kMs).found);
    const Window window = drain(store, kMaxTime);
    EXPECT_EQ(window.start, 20 * kMs);
    EXPECT_EQ(handlesOf(window.events), std::vector<std::uint64_t>{later});
}

// A batch is insert of each event in turn: the same handles, written back, and a refused event leaves
// those before it stored and consumes no handle.
TEST(BucketEventStore, InsertAllIsInsertOfEachInTurn) {
    BucketEventStore batched(kMs, 4);
    BucketEventStore single(kMs, 4);
    for (BucketEventStore* store : {&batched, &single}) {
        store->insert(eventAt(2 * kMs));
        ASSERT_TRUE(drain(*store, kMaxTime).found);  // cursor 3
    }
    // With the cursor at 3, the first two events are accepted as handles 1 and 2, since handle 0
    // went to the event already taken. Time kMs lies in bucket 1 and is refused, so the last
    // event, though valid, is not tried.
    std::vector<JorvEvent> events = {eventAt(3 * kMs, 4), eventAt(40 * kMs, 5), eventAt(kMs, 6), eventAt(5 * kMs)};
    const std::string refused = errorOf<LookaheadViolation>([&] { batched.insertAll(events); });
    std::string expected;
    // Copies the batch rule by hand: insert one at a time, stop at the first refusal and keep its
    // message for comparison with the batch.
    for (const JorvEvent& event : events) {
        try {
            single.insert(event);
        } catch (const LookaheadViolation& error) {
            expected = error.what();
            break;
        }
    }
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(events[0].handle, 1U);
    EXPECT_EQ(events[1].handle, 2U);
    EXPECT_EQ(batched.nextSequence(), 3U);
    // Equal saves cover the stored events, the cursor and the counter together, including that the
    // event after the refused one was not stored.
    EXPECT_EQ(batched.saveCheckpoint(), single.saveCheckpoint());
}

TEST(BucketEventStore, SequenceReservationAndExhaustion) {
    BucketEventStore store(kMs, 4);
    // A reservation of zero handles returns the counter and leaves it unchanged, so the next real
    // reservation starts at the same number.
    EXPECT_EQ(store.reserveSequence(0), 0U);
    EXPECT_EQ(store.nextSequence(), 0U);
    EXPECT_EQ(store.reserveSequence(3), 0U);
    EXPECT_EQ(store.insert(eventAt(0)), 3U);

    constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
    ASSERT_TRUE(store.loadCheckpoint(BlobCursor(blobOf({.nextSequence = kAllOnes - 2}, {}))));
    // The counter stands at 2^64 - 3, so three more handles would wrap it to 0. Two are allowed
    // and leave it at all ones; from there a request for zero still succeeds, while one more
    // handle, reserved or through insert, is refused.
    EXPECT_EQ(errorOf<TimeOverflow>([&] { store.reserveSequence(3); }),
              "JORV event sequence reservation exhausted");
    EXPECT_EQ(store.reserveSequence(2), kAllOnes - 2);
    EXPECT_EQ(store.reserveSequence(0), kAllOnes);
    const std::vector<std::uint8_t> before = store.saveCheckpoint();
    EXPECT_EQ(errorOf<TimeOverflow>([&] { store.reserveSequence(1); }),
              "JORV event sequence reservation exhausted");
    EXPECT_EQ(errorOf<TimeOverflow>([&] { store.insert(eventAt(kMs)); }),
              "JORV event sequence reservation exhausted");
    EXPECT_EQ(store.saveCheckpoint(), before);
    // loadCheckpoint replaced the whole content, so the event inserted before it is gone, and the
    // refused insertion stored nothing.
    EXPECT_TRUE(store.empty());
}

TEST(BucketEventStore, ReservedInsertionsAreCheckedInOrderWithoutMovingTheCounter) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t first = store.reserveSequence(4);
    // Afterwards the block holds handles 0 to 3 and the ordinary insertion gets 4, so the counter
    // is 5. The window takes handles 0 and 4, and the live event left during the cases below is
    // handle 1 at 5 ms.
    store.insertReserved(withHandle(eventAt(2 * kMs), first));
    store.insert(eventAt(2 * kMs));             // handle 4
    ASSERT_TRUE(drain(store, kMaxTime).found);  // cursor 3
    store.insertReserved(withHandle(eventAt(5 * kMs), first + 1));
    // The first two rows also carry a time that is too early, so their messages show that
    // allocation is checked first, then a live collision, then the time. In a started store a time
    // of -1 gets the current-time message too.
    const struct {
        JorvEvent event;
        const char* message;
    } cases[] = {
        // Unallocated handle even though it is also early.
        {withHandle(eventAt(kMs), 5), "reserved bucket event handle was not allocated"},
        // Live handle even though it is also early.
        {withHandle(eventAt(kMs), first + 1), "reserved bucket event handle collides with a live event"},
        {withHandle(eventAt(2 * kMs + 1), first + 2), "reserved bucket event precedes current model time"},
        {withHandle(eventAt(-1), first + 2), "reserved bucket event precedes current model time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<CausalityViolation>([&] { store.insertReserved(c.event); }), c.message);
        EXPECT_EQ(store.nextSequence(), 5U);
        EXPECT_EQ(store.liveCount(), 1U);
    }
    // Handle 2 was named in two refused calls and can still be stored, so a refusal does not use
    // it up. Bucket 3 equals the cursor and is the earliest one accepted.
    EXPECT_EQ(store.insertReserved(withHandle(eventAt(3 * kMs), first + 2)), first + 2);
    EXPECT_EQ(store.nextSequence(), 5U);
}

TEST(BucketEventStore, AReservedHandleOfACancelledPendingEventIsRefusedUntilItsBucketDrains) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t first = store.reserveSequence(2);
    store.insertReserved(withHandle(eventAt(kMs, 1), first));
    store.insertReserved(withHandle(eventAt(9 * kMs, 1), first + 1));  // overflow
    ASSERT_TRUE(store.cancel(first));
    ASSERT_TRUE(store.cancel(first + 1));
    for (const std::uint64_t handle : {first, first + 1}) {
        // A cancelled entry may still lie in its slot or in the overflow until its bucket is
        // passed. A second event under the same handle could then not be told apart from it, so
        // the handle stays blocked even though it is no longer live.
        EXPECT_EQ(
            errorOf<CausalityViolation>([&] { store.insertReserved(withHandle(eventAt(kMs, 2), handle)); }),
            "reserved bucket event handle collides with a cancelled event not yet drained");
    }
    store.insert(eventAt(12 * kMs));
    ASSERT_TRUE(drain(store, kMaxTime).found);  // passes buckets 1 and 9
    store.insertReserved(withHandle(eventAt(13 * kMs, 2), first));
    store.insertReserved(withHandle(eventAt(13 * kMs, 3), first + 1));
    BucketEventStore restored(kMs, 4);
    // loadCheckpoint refuses a repeated handle, so a successful load shows that neither reused
    // handle was saved twice.
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(store.saveCheckpoint())));
    EXPECT_EQ(drain(restored, kMaxTime).events.size(), 2U);
}

// A neuron's candidate is cancelled and replaced at every input, far ahead of the cursor: a sweep must
// drop the cancelled events once they outnumber the live ones, keeping every live event where it was.
TEST(BucketEventStore, RepeatedlyReplacedEventsAreSweptAwayKeepingTheLiveOnes) {
    // With 64 buckets the candidates, at 30 to 119 ms, fall partly in the ring and partly in the
    // overflow, so cancelled events pile up in both.
    BucketEventStore store(kMs, 64);
    const std::uint64_t reserved = store.reserveSequence(1);
    store.insertReserved(withHandle(eventAt(40 * kMs, 7), reserved));
    ASSERT_TRUE(store.cancel(reserved));
    std::vector<std::uint64_t> kept;
    std::uint64_t candidate = store.insert(eventAt(30 * kMs, 1, EventKind::kSpontaneousCandidate));
    for (int i = 0; i < 20'000; ++i) {
        // Adds 20 ordinary events among the 20,000 replacements. They are the ones a sweep must
        // not lose, together with the last candidate.
        if (i % 1000 == 0) {
            kept.push_back(store.insert(eventAt((20 + i % 7) * kMs, 2)));
        }
        ASSERT_TRUE(store.cancel(candidate));
        candidate = store.insert(eventAt((30 + i % 90) * kMs, 1, EventKind::kSpontaneousCandidate));
    }
    kept.push_back(candidate);
    EXPECT_EQ(store.liveCount(), kept.size());
    // The cancelled reserved event was swept, so its handle may be used again before its bucket drains.
    store.insertReserved(withHandle(eventAt(50 * kMs, 3), reserved));
    kept.push_back(reserved);

    std::vector<std::uint64_t> drained;
    for (Window window = drain(store, kMaxTime); window.found; window = drain(store, kMaxTime)) {
        for (const std::uint64_t handle : handlesOf(window.events)) {
            drained.push_back(handle);
        }
    }
    // Windows come out by time, while kept is in insertion order with the reserved handle last, so
    // both lists are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    std::sort(drained.begin(), drained.end());
    EXPECT_EQ(drained, kept);
}

TEST(BucketEventStore, NegativeTimesAreRefusedEverywhere) {
    BucketEventStore store(kMs, 4);
    const std::uint64_t reserved = store.reserveSequence(1);
    // Integer division truncates toward zero, so -1 / kMs is 0 and dividing alone would place the
    // event in bucket 0. The sign has to be checked on the time itself, and the smallest value
    // covers the far end of the range.
    for (const ModelTime time : {ModelTime{-1}, -5 * kMs, std::numeric_limits<ModelTime>::min()}) {
        EXPECT_EQ(errorOf<LookaheadViolation>([&] { store.insert(eventAt(time)); }).substr(0, 44),
                  "JORV event time lies before model time 0 (ti");
        EXPECT_EQ(
            errorOf<CausalityViolation>([&] { store.insertReserved(withHandle(eventAt(time), reserved)); }),
            "reserved bucket event precedes model time 0");
        // Handle 0 lies below the counter 1 and the header is otherwise valid, so the negative
        // time is the one reason left to refuse this blob.
        EXPECT_FALSE(
            store.loadCheckpoint(BlobCursor(blobOf({.nextSequence = 1}, {withHandle(eventAt(time), 0)}))));
    }
    EXPECT_EQ(store.nextSequence(), 1U);
    EXPECT_TRUE(store.empty());
}

TEST(BucketEventStore, WindowEndOverflowThrowsBeforeAnythingChanges) {
    BucketEventStore store(1000, 4);
    // With d_min 1000 this time lies in bucket 9223372036854775, whose end would be
    // 9223372036854776000, more than the int64 maximum that ends in 775807. The end has to be
    // checked before the cursor moves or an event leaves the store.
    store.insert(eventAt(kMaxTime - 5));
    const std::vector<std::uint8_t> before = store.saveCheckpoint();
    EXPECT_EQ(errorOf<TimeOverflow>([&] { drain(store, kMaxTime); }), "JORV model time overflow");
    EXPECT_EQ(store.saveCheckpoint(), before);
    EXPECT_EQ(store.liveCount(), 1U);
}

TEST(BucketEventStore, CursorArithmeticStaysInRangeNearTheEndOfTime) {
    // With d_min = 1 a cursor near the int64 limit makes cursor + N and cursor x d_min overflow if formed.
    BucketEventStore store(1, 4);
    ASSERT_TRUE(store.loadCheckpoint(
        BlobCursor(blobOf({.dMin = 1, .cursor = kMaxTime - 2, .started = 1, .nextSequence = 0}, {}))));
    const std::uint64_t handle = store.insert(eventAt(kMaxTime - 1));
    store.insert(eventAt(kMaxTime));
    // An until far below the cursor finds nothing and must not pull the cursor back; the window
    // taken next still starts at kMaxTime - 1.
    EXPECT_FALSE(drain(store, 100).found);
    const Window window = drain(store, kMaxTime);
    ASSERT_TRUE(window.found);
    EXPECT_EQ(window.start, kMaxTime - 1);
    EXPECT_EQ(window.end, kMaxTime);
    EXPECT_EQ(handlesOf(window.events), std::vector<std::uint64_t>{handle});
    // The last bucket never starts before any representable `until`.
    EXPECT_FALSE(drain(store, kMaxTime).found);

    BucketEventStore wide(kMs, 4);
    // The cursor here is about 9.2e17, while kMaxTime / kMs is only about 9.2e12. No valid time
    // reaches such a bucket, so each insertion counts as too early, and cursor x d_min would not
    // fit in an int64.
    ASSERT_TRUE(wide.loadCheckpoint(BlobCursor(blobOf({.cursor = kMaxTime / 10, .started = 1}, {}))));
    EXPECT_EQ(errorOf<LookaheadViolation>([&] { wide.insert(eventAt(kMaxTime)); }).substr(0, 30),
              "JORV event inserted into an al");
    wide.reserveSequence(1);
    EXPECT_FALSE(drain(wide, kMaxTime).found);
}

TEST(BucketEventStore, SaveLoadSaveIsByteIdenticalAndDrainsTheSame) {
    BucketEventStore store(kMs, 8);
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 40; ++i) {
        // The factor 7 modulo 25 scatters the insertions over 25 buckets out of time order, some
        // in the ring of eight and some in the overflow. Adding i gives events that share a bucket
        // different times.
        handles.push_back(store.insert(eventAt((i * 7 % 25) * kMs + i, static_cast<NodeId>(i))));
    }
    for (std::size_t i = 0; i < handles.size(); i += 3) {
        store.cancel(handles[i]);
    }
    ASSERT_TRUE(drain(store, kMaxTime).found);
    ASSERT_TRUE(drain(store, kMaxTime).found);
    // Leaves a gap between the highest stored handle and the counter, so a load that worked the
    // counter out from the events would be caught.
    store.reserveSequence(5);
    const std::vector<std::uint8_t> saved = store.saveCheckpoint();

    // Nested in a larger blob, the store's blob is read from the cursor's position.
    Blob nested{1, 2, 3};
    nested.insert(nested.end(), saved.begin(), saved.end());
    BucketEventStore restored(kMs, 8);
    // Gives the target store an event of its own. The equal save below then also shows that
    // loading replaces earlier content instead of adding to it.
    restored.insert(eventAt(0));
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(nested, 3)));
    EXPECT_EQ(restored.saveCheckpoint(), saved);
    EXPECT_EQ(restored.nextSequence(), store.nextSequence());
    for (;;) {
        const Window a = drain(store, kMaxTime);
        const Window b = drain(restored, kMaxTime);
        ASSERT_EQ(a.found, b.found);
        if (!a.found) {
            break;
        }
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.events, b.events);
    }
}

TEST(BucketEventStore, FaultyBlobsAreRefusedAndChangeNothing) {
    const JorvEvent a = withHandle(eventAt(3 * kMs), 0);
    const JorvEvent b = withHandle(eventAt(4 * kMs), 1);
    const struct {
        const char* fault;
        Blob blob;
    } cases[] = {
        {"other d_min", blobOf({.dMin = kMs + 1, .nextSequence = 2}, {a, b})},
        {"other bucket count", blobOf({.bucketCount = 5, .nextSequence = 2}, {a, b})},
        {"negative cursor", blobOf({.cursor = -1, .started = 1, .nextSequence = 2}, {a, b})},
        {"unstarted with a cursor", blobOf({.cursor = 2, .started = 0, .nextSequence = 2}, {a, b})},
        {"event below the cursor", blobOf({.cursor = 4, .started = 1, .nextSequence = 2}, {a, b})},
        {"unassigned handle", blobOf({.nextSequence = 1}, {a, b})},
        {"repeated handle", blobOf({.nextSequence = 2}, {a, withHandle(b, 0)})},
        {"count beyond the bytes",
         [&] {
             Blob blob = blobOf({.nextSequence = 2}, {a});
             // Byte 41 is the first byte of the event count: 8 of magic, three words of 8, one
             // started byte and another word of 8 come before it. The blob then claims more events
             // than the single record that follows.
             blob[41] = 2;
             return blob;
         }()},
        {"wrong magic",
         [&] {
             Blob blob = blobOf({.nextSequence = 2}, {a, b});
             blob[7] = '2';
             return blob;
         }()},
    };
    BucketEventStore store(kMs, 4);
    store.insert(eventAt(2 * kMs));
    const std::vector<std::uint8_t> before = store.saveCheckpoint();
    for (const auto& c : cases) {
        EXPECT_FALSE(store.loadCheckpoint(BlobCursor(c.blob))) << c.fault;
        // A refused load must leave the store's own event, cursor and counter as they were, so
        // nothing may be overwritten before the whole blob has been checked.
        EXPECT_EQ(store.saveCheckpoint(), before) << c.fault;
    }
    // Event a lies in bucket 3, exactly at the cursor, which is the earliest allowed place. The
    // events are given in time and handle order, so saving after the load can return these same
    // bytes.
    const Blob good = blobOf({.cursor = 3, .started = 1, .nextSequence = 2}, {a, b});
    Testing::expectEveryPrefixRefused(
        good, [&](std::span<const std::uint8_t> prefix) { return store.loadCheckpoint(BlobCursor(prefix)); },
        [&] { return store.saveCheckpoint(); });
    ASSERT_TRUE(store.loadCheckpoint(BlobCursor(good)));
    EXPECT_EQ(store.saveCheckpoint(), good);
}

// The store's behaviour written the simplest way: live events ordered by (time, handle), and the
// cursor as the first bucket not yet closed.
class ReferenceStore {
public:
    ReferenceStore(ModelTime dMin) : dMin_(dMin) {}

    // Before the first window any time is accepted. Negative times are not caught here, so callers
    // pass only times from 0 upwards.
    bool accepts(ModelTime time) const { return !started_ || time / dMin_ >= cursor_; }
    // Does not check the time: a caller asks accepts first, so that a refused event takes no
    // handle here either.
    std::uint64_t insert(JorvEvent event) {
        event.handle = next_++;
        events_.emplace(std::pair(event.time, event.handle), event);
        return event.handle;
    }
    // The map is keyed by time first and the handle alone does not give the time, so this scans.
    // It returns false for a handle already taken out, cancelled or unknown.
    bool cancel(std::uint64_t handle) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->first.second == handle) {
                events_.erase(it);
                return true;
            }
        }
        return false;
    }
    Window drain(ModelTime until) {
        Window window;
        if (events_.empty()) {
            return window;
        }
        const std::int64_t bucket = events_.begin()->first.first / dMin_;
        // The first bucket that does not start before until, which is until / d_min rounded up.
        // With d_min 1000, until 2000 gives 2 and 2001 gives 3. Subtracting one first avoids the
        // overflow that until + d_min - 1 could cause.
        const std::int64_t limit = until <= 0 ? 0 : (until - 1) / dMin_ + 1;
        if (bucket >= limit) {
            // An unstarted store stays open to any time, so only a started one closes the buckets
            // it was asked about. The maximum keeps a small until from moving the cursor back.
            if (started_) {
                cursor_ = std::max(cursor_, limit);
            }
            return window;
        }
        // The map is ordered by time and then handle, so taking from the front until the bucket
        // changes yields the window already in order.
        while (!events_.empty() && events_.begin()->first.first / dMin_ == bucket) {
            window.events.push_back(events_.begin()->second);
            events_.erase(events_.begin());
        }
        window.found = true;
        window.start = bucket * dMin_;
        window.end = window.start + dMin_;
        cursor_ = bucket + 1;
        started_ = true;
        return window;
    }
    std::int64_t cursor() const { return cursor_; }
    bool empty() const { return events_.empty(); }

private:
    ModelTime dMin_;
    std::map<std::pair<ModelTime, std::uint64_t>, JorvEvent> events_;
    std::int64_t cursor_ = 0;
    bool started_ = false;
    std::uint64_t next_ = 0;
};

// A window taken shard by shard, each shard's part in (target, time, handle) order.
Window drainByShard(BucketEventStore& store, ModelTime until) {
    Window window;
    window.found = store.openWindow(until, window.start, window.end);
    if (!window.found) {
        return window;
    }
    std::vector<JorvEvent> part;
    for (std::uint32_t shard = 0; shard < store.shardCount(); ++shard) {
        // The same vector is passed for each shard and then appended whole, so the call has to
        // replace its content; events kept from the previous shard would otherwise appear twice.
        store.takeOpenShard(shard, part);
        window.events.insert(window.events.end(), part.begin(), part.end());
    }
    store.closeOpenWindow();
    return window;
}

// Which way a store is split into shards and driven through them.
struct ShardPlan {
    // Shards as (targets per shard, count), taken in turn at the start and every few thousand
    // operations; none leaves the store whole.
    std::vector<std::pair<NodeId, std::uint32_t>> layouts;
    // Windows, insertions and candidates also through the shard-wise steps.
    bool stepwise = false;
};

// The store against the reference over random insertions, cancellations, windows and save-load round
// trips; with `candidates`, also candidates of 20 targets replaced again and again, as the window
// engine does, some far beyond the ring, and adopted back after every load.
void agreeWithTheReference(bool candidates, const ShardPlan& plan = {}) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kOperations = 20'000;
#else
    constexpr int kOperations = 100'000;
#endif
    constexpr ModelTime kDMin = 1000;
    constexpr NodeId kTargets = 20;
    // The fixed seed makes a failure repeatable; the operation number is printed with some of the
    // checks to help find the step.
    std::mt19937_64 random(12345);
    auto store = std::make_unique<BucketEventStore>(kDMin, 8);
    ReferenceStore reference(kDMin);
    std::vector<std::uint64_t> handles;
    std::vector<std::uint64_t> candidateHandles(kTargets, kNoCauseHandle);
    std::size_t layout = 0;
    // Moves to the next layout in turn, also while events are stored. A plan without layouts
    // leaves both the store and the layout counter untouched.
    const auto reshard = [&] {
        if (!plan.layouts.empty()) {
            const auto [size, count] = plan.layouts[layout++ % plan.layouts.size()];
            store->setTargetShards(size, count);
        }
    };
    // The first layout is set on the still empty store; later changes have to carry live events
    // over.
    reshard();
    // One of the shard-wise steps, now and then.
    const auto stepwise = [&] { return plan.stepwise && random() % 2 == 0; };
    for (int op = 0; op < kOperations; ++op) {
        if (op % 4096 == 4095) {
            reshard();
        }
        if (candidates && random() % 3 == 0) {
            const NodeId target = random() % kTargets;
            const ModelTime base = reference.cursor() * kDMin;
            const std::uint64_t reach = random() % 4 == 0 ? 100 * kDMin : 12 * kDMin;
            // One time in eight the time is -1, which withdraws the candidate without a new one.
            // Otherwise it runs from one bucket before the cursor, which a started store refuses,
            // up to 11 or 99 buckets ahead of it.
            const ModelTime time =
                random() % 8 == 0 ? -1 : std::max<ModelTime>(0, base + static_cast<ModelTime>(random() % reach) - kDMin);
            const double bound = static_cast<double>(random() % 7) - 1.0;
            // This handle may be stale: its event may have come out in a window or been cancelled
            // as an ordinary handle. Replacing must then remove nothing and still store the new
            // candidate.
            const std::uint64_t previous = candidateHandles[target];
            if (previous != kNoCauseHandle) {
                reference.cancel(previous);
            }
            candidateHandles[target] = kNoCauseHandle;
            // The reference has already dropped the previous candidate, so the two agree later
            // only if a refused replacement removes it from the store as well.
            if (time >= 0 && !reference.accepts(time)) {
                ASSERT_THROW(store->replaceCandidate(target, previous, time, bound), LookaheadViolation);
                continue;
            }
            std::uint64_t expected = kNoCauseHandle;
            if (time >= 0) {
                expected = reference.insert(candidateEventOf(target, time, bound));
                handles.push_back(expected);
            }
            if (stepwise()) {
                // The handle is reserved before the commit begins, and only when there is a new
                // event, so the counter moves exactly as it does with replaceCandidate.
                const std::uint64_t handle = time >= 0 ? store->reserveSequence(1) : kNoCauseHandle;
                ASSERT_EQ(handle, expected);
                store->prepareShardedCommit(kTargets);
                store->relinkCandidateInShard(store->shardOf(target), target, previous, time, bound, handle);
                store->finishShardedCommit();
            } else {
                ASSERT_EQ(store->replaceCandidate(target, previous, time, bound), expected);
            }
            candidateHandles[target] = expected;
            continue;
        }
        const std::uint64_t choice = random() % 100;
        const ModelTime base = reference.cursor() * kDMin;
        if (choice < 55) {
            // Mostly 1 to 10 d_min ahead, sometimes far beyond the 8-bucket ring or into a closed window.
            const ModelTime offset = choice < 50
                                         ? static_cast<ModelTime>(random() % (10 * kDMin))
                                         : static_cast<ModelTime>(random() % (100 * kDMin)) - 2 * kDMin;
            const ModelTime time = std::max<ModelTime>(0, base + offset);
            JorvEvent event = eventAt(time, random() % 50);
            // Now and then fields far beyond what the window engine makes, a target past every shard.
            const std::uint64_t odd = random() % 64;
            // About one event in 64 takes each of these branches, enough for unusual values to
            // pass through storing, windows and saves many times in a run.
            if (odd == 0) {
                event.extra = random();
            } else if (odd == 1) {
                event.edge = std::uint64_t{1} << 40;
            } else if (odd == 2) {
                event.target = (std::uint64_t{1} << 33) + random() % 3;
            }
            if (reference.accepts(time)) {
                const std::uint64_t expected = reference.insert(event);
                // The step-by-step form of insert: reserve a handle, prepare the commit, store
                // into the shard that shardOf names for the target, finish. It must end in the
                // same state as a single insert call.
                if (stepwise()) {
                    JorvEvent reserved = event;
                    reserved.handle = store->reserveSequence(1);
                    store->prepareShardedCommit(kTargets);
                    store->storeInShard(store->shardOf(event.target), reserved);
                    store->finishShardedCommit();
                    ASSERT_EQ(reserved.handle, expected);
                } else {
                    ASSERT_EQ(store->insert(event), expected);
                }
                handles.push_back(expected);
            } else {
                ASSERT_THROW(store->insert(event), LookaheadViolation);
            }
        } else if (choice < 65 && !handles.empty()) {
            const std::uint64_t handle = handles[random() % handles.size()];
            ASSERT_EQ(store->cancel(handle), reference.cancel(handle));
        } else if (choice < 99) {
            // Now and then far ahead, so the cursor jumps over cancelled overflow events.
            const ModelTime reach = choice < 95 ? 12 * kDMin : 120 * kDMin;
            const ModelTime until =
                base + static_cast<ModelTime>(random() % static_cast<std::uint64_t>(reach));
            Window expected = reference.drain(until);
            const bool byShard = stepwise();
            const Window actual = byShard ? drainByShard(*store, until) : drain(*store, until);
            if (byShard) {
                // Parts taken by shard come in target order, while the reference gives time order.
                // A stable sort by target alone keeps time and handle order within each target.
                std::stable_sort(expected.events.begin(), expected.events.end(),
                                 [](const JorvEvent& a, const JorvEvent& b) { return a.target < b.target; });
            }
            ASSERT_EQ(actual.found, expected.found) << op;
            // Compared even when no window was found; start and end must then be the zeros that a
            // fresh Window holds.
            ASSERT_EQ(actual.start, expected.start);
            ASSERT_EQ(actual.end, expected.end);
            ASSERT_EQ(actual.events, expected.events);
        } else {
            auto restored = std::make_unique<BucketEventStore>(kDMin, 8);
            const std::vector<std::uint8_t> saved = store->saveCheckpoint();
            ASSERT_TRUE(restored->loadCheckpoint(BlobCursor(saved)));
            // The new store has not been given a layout yet, while the saved one may have been
            // split, so equal bytes also show that a save does not depend on the shards.
            ASSERT_EQ(restored->saveCheckpoint(), saved);
            if (candidates) {
                // A load brings candidates back as plain events. Adopting names the handles that
                // belong to the targets, some of them possibly stale, and must not change what a
                // save contains.
                restored->adoptCandidates(candidateHandles);
                ASSERT_EQ(restored->saveCheckpoint(), saved);
            }
            store = std::move(restored);
            // reshard has already stepped past the layout in use, so one step back applies the
            // same layout to the restored store. The counter stays 0 when the plan has no layouts,
            // and the test for 0 keeps it from wrapping.
            layout = layout == 0 ? 0 : layout - 1;
            reshard();
        }
        ASSERT_EQ(store->empty(), reference.empty()) << op;
    }
}

TEST(BucketEventStore, AgreesWithASortedReferenceOverRandomOperations) {
    agreeWithTheReference(false);
}

TEST(BucketEventStore, CandidatesAgreeWithTheReferenceAsOrdinaryKindOneEvents) {
    agreeWithTheReference(true);
}

// Split by target range, re-split part-way, and driven through the shard-wise steps as well: the same
// live events, windows, handles and saves. Targets reach past the last range, which takes them too;
// ranges of sizes other than powers of two end where the division puts them.
TEST(BucketEventStore, ShardsAgreeWithTheReference) {
    // A layout {8, 3} gives targets 0 to 7, 8 to 15, and 16 upwards, since the last range also
    // takes what lies beyond it. {1, 1} puts every target into one shard.
    const std::vector<ShardPlan> plans = {
        {{{8, 3}, {1, 1}, {4, 9}}, false},
        {{{8, 3}, {16, 2}, {2, 20}}, true},
        {{{7, 3}, {3, 13}, {17, 2}, {5, 6}}, true},
    };
    for (const ShardPlan& plan : plans) {
        SCOPED_TRACE(plan.stepwise);
        agreeWithTheReference(false, plan);
        agreeWithTheReference(true, plan);
    }
}

// A window taken shard by shard holds the events of the time-ordered window stably sorted by target,
// whether each target's run is long or short, the targets few or spread wide, its slot is out of handle
// order (reserved handles stored backwards) or candidates lie among its events.
TEST(BucketEventStore, WindowsByTargetAreTheTimeOrderSortedStablyByTarget) {
    const struct {
        NodeId targets;
        int events;
        bool backwards;
    } cases[] = {{3, 300, false}, {3, 300, true},    {200, 300, false},  {200, 300, true},
                 {50, 40, true},  {1000, 600, true}, {4000, 3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        std::mt19937_64 random(7);
        BucketEventStore byTime(kMs, 16);
        BucketEventStore byTarget(kMs, 16);
        const std::uint64_t first = byTime.reserveSequence(static_cast<std::uint64_t>(c.events));
        byTarget.reserveSequence(static_cast<std::uint64_t>(c.events));
        for (int i = 0; i < c.events; ++i) {
            // Counting backwards with 300 events, the first one stored gets handle 299 and the
            // last gets 0. The handles were reserved in both stores first, so the same event can
            // be stored in each.
            const std::uint64_t handle = first + static_cast<std::uint64_t>(c.backwards ? c.events - 1 - i : i);
            // Only 40 distinct times are used, so many events tie and the handle has to settle the
            // order within a target.
            const ModelTime time = 2 * kMs + static_cast<ModelTime>(random() % 40);
            const JorvEvent event = withHandle(eventAt(time, random() % c.targets), handle);
            byTime.insertReserved(event);
            byTarget.insertReserved(event);
        }
        // Every second target also gets a candidate in the same bucket. Both stores take the
        // handles from equal counters, so the candidates can be compared as well.
        for (NodeId t = 0; t < c.targets; t += 2) {
            const ModelTime time = 2 * kMs + static_cast<ModelTime>(random() % 40);
            byTime.replaceCandidate(t, kNoCauseHandle, time, 1.0);
            byTarget.replaceCandidate(t, kNoCauseHandle, time, 1.0);
        }
        Window expected = drain(byTime, 10 * kMs);
        std::stable_sort(expected.events.begin(), expected.events.end(),
                         [](const JorvEvent& a, const JorvEvent& b) { return a.target < b.target; });
        EXPECT_EQ(drainByShard(byTarget, 10 * kMs).events, expected.events);
    }
}

// A candidate kept in its slot is a live event to every other call: insertReserved refuses its handle,
// cancel takes it out, and the store is empty only without it.
TEST(BucketEventStore, ACandidateHandleIsLiveToEveryCall) {
    BucketEventStore store(kMs, 16);
    // No handle was reserved for this candidate, so the store assigned one itself. That makes it
    // an allocated handle, and the refusal below is about the live event.
    const std::uint64_t handle = store.replaceCandidate(3, kNoCauseHandle, 5 * kMs, 2.0);
    EXPECT_FALSE(store.empty());
    EXPECT_EQ(store.liveCount(), 1U);
    EXPECT_EQ(errorOf<CausalityViolation>([&] { store.insertReserved(withHandle(eventAt(6 * kMs), handle)); }),
              "reserved bucket event handle collides with a live event");
    EXPECT_TRUE(store.cancel(handle));
    EXPECT_FALSE(store.cancel(handle));
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(drain(store, 100 * kMs).found);
    // The cancelled candidate left nothing behind, so its handle may be stored again.
    EXPECT_EQ(store.insertReserved(withHandle(eventAt(6 * kMs), handle)), handle);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
