/*
 * Exercises a bounded memory of which delivery caused which, together with a bounded list of
 * recent fires. Causes are keyed by the handle of the scheduled delivery and carry the handle of
 * the delivery that led to them, so following parents from a fire leads back to where the activity
 * began. Both memories share one capacity and drop their oldest entries when full. The later tests
 * save that state to bytes, check the layout, and damage the bytes to see that a refused load
 * leaves the observer unchanged.
 */
#include "jorv/graph/causal_lineage_observer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "jorv/events/recording_sink.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Time and edge are derived from the handle, so deliveries with different handles differ in
// several fields. Handle 10, for example, gives time 1010 and edge 50.
JorvEvent delivery(std::uint64_t handle, NodeId target = 1) {
    JorvEvent event;
    event.time = static_cast<ModelTime>(1000 + handle);
    event.handle = handle;
    event.kind = 0;
    event.source = 3;
    event.target = target;
    event.edge = 40 + handle;
    event.value = -0.5;
    event.extra = 9;
    return event;
}

// Asks for each candidate by handle and keeps the order of the candidates, so the result tells
// which are held but not which is oldest.
std::vector<std::uint64_t> handlesHeld(const CausalLineageObserver& observer,
                                       std::vector<std::uint64_t> candidates) {
    std::vector<std::uint64_t> held;
    for (const std::uint64_t handle : candidates) {
        if (observer.causeOf(handle) != nullptr) {
            held.push_back(handle);
        }
    }
    return held;
}

std::vector<FireRecord> deliveredOf(const CausalLineageObserver& observer) {
    return {observer.delivered().begin(), observer.delivered().end()};
}

// Overwrites eight bytes in place, lowest byte first, matching how the checkpoint stores its
// counts and handles. The vector must already reach at + 8.
void putLe64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

TEST(CausalLineageObserver, RefusesAZeroCapacity) {
    EXPECT_EQ(Core::Testing::errorOf<std::invalid_argument>([] { CausalLineageObserver observer(0); }),
              "causal lineage capacity must be positive");
}

TEST(CausalLineageObserver, EvictsTheOldestFirstRecordedCause) {
    CausalLineageObserver observer(2);
    for (const std::uint64_t handle : {10, 11, 12}) {
        // With room for two, recording 12 pushes out 10. The parents are 510, 511 and 512.
        observer.recordCause(delivery(handle), 500 + handle);
    }
    EXPECT_EQ(handlesHeld(observer, {10, 11, 12}), (std::vector<std::uint64_t>{11, 12}));

    // Recording 11 again overwrites it, evicts nothing and keeps 11 the oldest.
    observer.recordCause(delivery(11, 7), 1);
    EXPECT_EQ(observer.causeCount(), 2U);
    EXPECT_EQ(handlesHeld(observer, {11, 12}), (std::vector<std::uint64_t>{11, 12}));
    EXPECT_EQ(*observer.causeOf(11), (LineageCause{delivery(11, 7), 1}));
    EXPECT_EQ(*observer.causeOf(12), (LineageCause{delivery(12), 512}));

    // Evicts 11 although it was rewritten last, because age counts from the first recording of a
    // handle.
    observer.recordCause(delivery(13), kNoCauseHandle);
    EXPECT_EQ(handlesHeld(observer, {11, 12, 13}), (std::vector<std::uint64_t>{12, 13}));
}

TEST(CausalLineageObserver, KeepsTheLastCapacityFires) {
    CausalLineageObserver observer(2);
    const FireRecord a{10, 1, 5}, b{20, 2, kNoCauseHandle}, c{30, 3, 6}, d{40, 4, 7};
    // A single batch larger than the capacity keeps only its tail, so a is dropped; d then pushes
    // out b.
    observer.recordFires(std::vector{a, b, c});
    EXPECT_EQ(deliveredOf(observer), (std::vector{b, c}));
    observer.recordFires(std::vector{d});
    EXPECT_EQ(deliveredOf(observer), (std::vector{c, d}));

    // Clearing empties both memories but leaves the capacity as it was built.
    observer.clear();
    EXPECT_EQ(observer.causeCount(), 0U);
    EXPECT_TRUE(observer.delivered().empty());
    EXPECT_EQ(observer.capacity(), 2U);
}

TEST(CausalLineageObserver, TracesASpikeBackThroughTheDeliveriesThatCausedIt) {
    Synapse first;
    first.source = 0;
    first.target = 1;
    Synapse second = first;
    second.source = 1;
    second.target = 2;
    SynapseGraph graph(3, {first, second});
    Testing::RecordingSink sink;
    CausalLineageObserver observer(8);
    const ScheduledCallback record = [&](const JorvEvent& event, std::uint64_t cause) {
        observer.recordCause(event, cause);
    };
    // Neuron 0 fires on its own, neuron 1 because of that delivery, neuron 2 because of the next.
    graph.fanOut(0, 0, sink, kNoCauseHandle, record);
    // Must be read before the next fan-out, which appends another event and so changes what back()
    // returns.
    const std::uint64_t intoOne = sink.events.back().handle;
    graph.fanOut(1, 5, sink, intoOne, record);
    const std::uint64_t intoTwo = sink.events.back().handle;
    observer.recordFires(std::vector{FireRecord{12, 2, intoTwo}});

    std::vector<NodeId> chain{observer.delivered().back().neuron};
    // Starts at neuron 2, whose fire names the delivery into it. That delivery came from neuron 1
    // and has the delivery into neuron 1 as its parent, which came from neuron 0 and has no
    // parent, so the walk ends there.
    for (std::uint64_t handle = observer.delivered().back().cause; handle != kNoCauseHandle;) {
        const LineageCause* cause = observer.causeOf(handle);
        // An evicted cause would give null here; the capacity of 8 is ample for the two recorded
        // deliveries.
        ASSERT_NE(cause, nullptr);
        chain.push_back(cause->delivery.source);
        handle = cause->parent;
    }
    EXPECT_EQ(chain, (std::vector<NodeId>{2, 1, 0}));
}

// Causes recorded as 5, 3 and fires; the blob lists the causes as 3, 5.
CausalLineageObserver recorded() {
    CausalLineageObserver observer(2);
    observer.recordCause(delivery(5), 77);
    observer.recordCause(delivery(3), kNoCauseHandle);
    observer.recordFires(std::vector{FireRecord{1500, 1, 5}});
    return observer;
}

TEST(CausalLineageObserver, SavesCausesByHandleWithZeroPadding) {
    const Bytes bytes = recorded().saveCheckpoint();
    // An 8-byte cause count, two causes of 72 bytes, an 8-byte fire count and one fire of 24
    // bytes: 184 in total.
    ASSERT_EQ(bytes.size(), 8 + 2 * 72 + 8 + 24U);
    EXPECT_EQ(bytes[0], 2);
    const std::size_t first = 8;
    const std::size_t second = 8 + 72;
    // The handle sits 8 bytes into a cause, after the delivery's time.
    EXPECT_EQ(bytes[first + 8], 3) << "handle 3 first";
    EXPECT_EQ(bytes[second + 8], 5);
    for (const std::size_t record : {first, second}) {
        for (std::size_t i = 17; i < 24; ++i) {
            EXPECT_EQ(bytes[record + i], 0) << "padding byte " << i;
        }
    }
    // The parent handle takes the last 8 bytes of a cause, after the 64-byte delivery.
    EXPECT_EQ(Bytes(bytes.begin() + second + 64, bytes.begin() + second + 72),
              (Bytes{77, 0, 0, 0, 0, 0, 0, 0}));
    // A missing parent is stored as all ones, which is also why a cause may not use that value as
    // its own handle.
    EXPECT_EQ(Bytes(bytes.begin() + first + 64, bytes.begin() + first + 72), Bytes(8, 0xFF));
    const std::size_t fires = 8 + 2 * 72;
    EXPECT_EQ(bytes[fires], 1);
    // 1500 is 0x05DC, so the low byte 0xDC comes first and 0x05 second.
    EXPECT_EQ(bytes[fires + 8], 0xDC) << "time 1500";
    EXPECT_EQ(bytes[fires + 9], 0x05);
    // The fire starts after its 8-byte count and holds time and neuron before the cause, which
    // puts the cause at 8 + 16.
    EXPECT_EQ(bytes[fires + 24], 5) << "cause handle";
}

TEST(CausalLineageObserver, RestoresCausesInHandleOrderAndSavesTheSameBytes) {
    Bytes bytes = recorded().saveCheckpoint();
    // Readers ignore the padding; the next save writes zeros there again.
    Bytes dirty = bytes;
    // Touches the first padding byte of the first cause and the last one of the second.
    dirty[8 + 17] = 0xAB;
    dirty[8 + 72 + 23] = 0xCD;
    CausalLineageObserver observer(2);
    ASSERT_TRUE(observer.loadCheckpoint(dirty));
    EXPECT_EQ(observer.saveCheckpoint(), bytes);
    EXPECT_EQ(*observer.causeOf(5), (LineageCause{delivery(5), 77}));
    EXPECT_EQ(deliveredOf(observer), (std::vector{FireRecord{1500, 1, 5}}));

    // Restored in ascending handle order, so 3 goes first although it was recorded last.
    observer.recordCause(delivery(9), 5);
    EXPECT_EQ(handlesHeld(observer, {3, 5, 9}), (std::vector<std::uint64_t>{5, 9}));
    // The observer that was never saved still has 5 as its oldest, so the same addition evicts 5
    // here and not 3. A restore thus keeps the contents but not the recording order.
    CausalLineageObserver original = recorded();
    original.recordCause(delivery(9), 5);
    EXPECT_EQ(handlesHeld(original, {3, 5, 9}), (std::vector<std::uint64_t>{3, 9}));

    // An empty memory round-trips too.
    CausalLineageObserver empty(4);
    const Bytes none = empty.saveCheckpoint();
    // Just the two counts, both zero.
    EXPECT_EQ(none, Bytes(16, 0));
    // The observer still holds 5 and 9 at this point, so a successful load replaces the memory and
    // does not merge into it.
    ASSERT_TRUE(observer.loadCheckpoint(none));
    EXPECT_EQ(observer.causeCount(), 0U);
    EXPECT_TRUE(observer.delivered().empty());
}

TEST(CausalLineageObserver, RefusesBadSnapshotsAndKeepsItsMemory) {
    const Bytes valid = recorded().saveCheckpoint();
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"cause count above the capacity, records present",
         [](Bytes& b) {
             putLe64(b, 0, 3);
             b.insert(b.begin() + 8, b.begin() + 8, b.begin() + 80);
             b[8 + 8] = 4;
         }},
        {"cause count beyond the bytes", [](Bytes& b) { b.resize(8 + 72 + 8); }},
        {"duplicate handle 7",
         [](Bytes& b) {
             // Byte 8 + 8 is the low byte of the first cause's handle and 80 + 8 that of the
             // second, so both handles become 7.
             b[8 + 8] = 7;
             b[80 + 8] = 7;
         }},
        {"handle all ones", [](Bytes& b) { putLe64(b, 80 + 8, ~0ULL); }},
        {"no delivered count", [](Bytes& b) { b.resize(8 + 2 * 72); }},
        {"delivered count above the capacity",
         [](Bytes& b) {
             // Offset 152 is the fire count, after 8 + 2 * 72 bytes. The 48 added bytes supply the
             // two extra fires, leaving the capacity of 2 as the only rule broken.
             putLe64(b, 152, 3);
             b.resize(b.size() + 48, 0);
         }},
        {"delivered count beyond the bytes", [](Bytes& b) { putLe64(b, 152, 2); }},
        {"one trailing byte", [](Bytes& b) { b.push_back(0); }},
    };
    for (const auto& c : cases) {
        // Each case starts with its own contents, different from those in the snapshot, so even a
        // partly applied load would show in the saved bytes.
        CausalLineageObserver observer(2);
        observer.recordCause(delivery(60), 1);
        observer.recordFires(std::vector{FireRecord{1, 2, 3}});
        const Bytes before = observer.saveCheckpoint();
        Bytes bytes = valid;
        c.damage(bytes);
        EXPECT_FALSE(observer.loadCheckpoint(bytes)) << c.what;
        EXPECT_EQ(observer.saveCheckpoint(), before) << c.what;
    }

    // One observer serves for the truncated inputs, and its saved state is handed over as a second
    // callback so that it can be compared around the refused loads.
    CausalLineageObserver observer(2);
    observer.recordCause(delivery(60), 1);
    Core::Testing::expectEveryPrefixRefused(
        valid, [&](std::span<const std::uint8_t> prefix) { return observer.loadCheckpoint(prefix); },
        [&] { return observer.saveCheckpoint(); });
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
