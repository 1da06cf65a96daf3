/*
 * Checks how a trace recorder accepts events, judges their causality and turns them into bytes.
 * The helpers build recorders and events around one graph hash, evidence hash and identity, so an
 * event fits its recorder unless a test alters it. Tests feed events through record(), then look
 * at the status, the flags and the events read back. Format tests assemble the expected bytes by
 * hand, from header() plus little-endian appends, and compare them with encodeTraceRecord(); the
 * JSON line must carry the same bytes as lowercase hex.
 */
#include "orchestration/trace_recorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/trace_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Strings = std::vector<std::string>;

// The recorder and its events must agree on these three values, or record() throws. The hashes are
// nonzero and the identity is nonempty because construction refuses zero and empty ones.
constexpr std::uint64_t kGraph = 0x1111222233334444ULL;
constexpr std::uint64_t kEvidence = 0x5555666677778888ULL;
const std::string kIdentity = "public-system";

// The default capacity of 16 is more than any test here records with it, so only tests that pass a
// smaller capacity reach the overflow paths.
TraceRecorder makeRecorder(std::uint64_t capacity = 16, std::uint8_t mode = kTraceOverflowClose) {
    return TraceRecorder(capacity, mode, kGraph, kEvidence, kIdentity);
}

// A work event leaves hasMessageId unset, so the duplicate-id rule does not apply and the same
// event can be recorded repeatedly.
TraceEvent workEvent(std::string rootCause = "public-root:a") {
    TraceEvent event;
    event.kind = kTraceWorkEvent;
    event.rootCause = std::move(rootCause);
    event.engineId = "a";
    event.replayIdentity = kIdentity;
    event.graphHash = kGraph;
    event.evidenceHash = kEvidence;
    return event;
}

// With the default empty rootCause and no parents, the event is still recorded but later fails
// validateCausality(). The id counts only because hasMessageId is set along with it.
TraceEvent messageEvent(MessageId id, std::vector<MessageId> parents, std::string rootCause = {}) {
    TraceEvent event = workEvent(std::move(rootCause));
    event.kind = kTraceMessageEvent;
    event.messageId = id;
    event.hasMessageId = true;
    event.parents = std::move(parents);
    return event;
}

TEST(TraceRecorder, RefusesUnboundedOrAnonymousConstruction) {
    const std::string message = "trace recorder requires bounded capacity and replay identity";
    struct Case {
        std::uint64_t capacity, graph, evidence;
        std::string identity;
    };
    // Each case breaks exactly one requirement: zero capacity, zero graph hash, zero evidence
    // hash, empty identity. All four must give the same message.
    for (const Case& c : {Case{0, kGraph, kEvidence, kIdentity}, Case{1, 0, kEvidence, kIdentity},
                          Case{1, kGraph, 0, kIdentity}, Case{1, kGraph, kEvidence, ""}}) {
        try {
            TraceRecorder(c.capacity, 1, c.graph, c.evidence, c.identity);
            ADD_FAILURE() << "constructed with capacity " << c.capacity << " identity '" << c.identity << "'";
        } catch (const std::invalid_argument& error) {
            // The expected text is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(TraceRecorder, FullTraceClosesInModeOneAndDropsOtherwise) {
    struct Case {
        std::uint8_t mode;
        std::vector<std::uint8_t> statuses;
        bool closed;
    };
    // Capacity is 1, so the second event is the first one turned away. Mode 1 closes the recorder
    // at that point; 0 and the otherwise unused 7 both keep dropping and leave it open.
    for (const Case& c : {Case{1, {kTraceRecorded, kTraceRefusedClosed, kTraceRefusedClosed}, true},
                          Case{0, {kTraceRecorded, kTraceDroppedFull, kTraceDroppedFull}, false},
                          Case{7, {kTraceRecorded, kTraceDroppedFull, kTraceDroppedFull}, false}}) {
        // Widened to int because a std::uint8_t would print as a character.
        SCOPED_TRACE(int{c.mode});
        TraceRecorder recorder = makeRecorder(1, c.mode);
        std::vector<std::uint8_t> statuses;
        std::vector<bool> complete;
        for (const char* label : {"first", "second", "third"}) {
            statuses.push_back(recorder.record(workEvent(label)));
            // Sampled after every record: filling the last place still counts as complete, and
            // only the first lost event turns the flag false, for good.
            complete.push_back(recorder.complete());
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(complete, (std::vector<bool>{true, false, false}));
        EXPECT_EQ(recorder.closed(), c.closed);
        ASSERT_EQ(recorder.eventCount(), 1u);
        EXPECT_EQ(recorder.events()[0].rootCause, "first");
    }
}

TEST(TraceRecorder, ClosedRecorderRefusesEvenMismatchedEventsWithoutRaising) {
    TraceRecorder recorder = makeRecorder(1);
    ASSERT_EQ(recorder.record(workEvent()), kTraceRecorded);
    TraceEvent foreign = workEvent();
    foreign.replayIdentity = "other";
    // The recorder is already full, so both calls must return a status. Were the binding compared
    // before capacity and closure, the foreign identity would throw here instead.
    EXPECT_EQ(recorder.record(foreign), kTraceRefusedClosed);
    EXPECT_EQ(recorder.record(foreign), kTraceRefusedClosed);
}

TEST(TraceRecorder, OverwritesTheSequenceWithTheRecordPosition) {
    TraceRecorder recorder = makeRecorder();
    TraceEvent event = workEvent();
    // The caller's 99 must not survive: recording the same object twice yields positions 0 and 1.
    event.sequence = 99;
    recorder.record(event);
    recorder.record(event);
    EXPECT_EQ(recorder.events()[0].sequence, 0u);
    EXPECT_EQ(recorder.events()[1].sequence, 1u);
}

TEST(TraceRecorder, RaisesOnBindingMismatchAndRecordsNothing) {
    struct Case {
        const char* name;
        void (*mutate)(TraceEvent&);
    };
    // Flipping the lowest bit always gives a different hash. The last case differs only in letter
    // case, so identities must be compared exactly.
    const Case cases[] = {
        {"graph hash", [](TraceEvent& e) { e.graphHash ^= 1; }},
        {"evidence hash", [](TraceEvent& e) { e.evidenceHash ^= 1; }},
        {"identity", [](TraceEvent& e) { e.replayIdentity = "orchestration"; }},
        {"identity case", [](TraceEvent& e) { e.replayIdentity = "Public-System"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder recorder = makeRecorder();
        // A rooted message event is used, not a work event, so that the test can also see whether
        // a refused id stays behind in the duplicate index.
        TraceEvent event = messageEvent({1, 0}, {}, "root");
        c.mutate(event);
        try {
            recorder.record(event);
            ADD_FAILURE() << "mismatched event was recorded";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "trace event binding mismatch");
        }
        EXPECT_EQ(recorder.eventCount(), 0u);
        // The refused id was not indexed: the matching event with it records at position 0.
        EXPECT_EQ(recorder.record(messageEvent({1, 0}, {}, "root")), kTraceRecorded);
        EXPECT_EQ(recorder.events()[0].sequence, 0u);
    }
}

TEST(TraceRecorder, RaisesOnDuplicateMessageIdAndKeepsTheFirst) {
    TraceRecorder recorder = makeRecorder();
    ASSERT_EQ(recorder.record(messageEvent({2, 5}, {}, "first")), kTraceRecorded);
    try {
        // A duplicate id throws, unlike overflow, which is reported through the returned status.
        recorder.record(messageEvent({2, 5}, {}, "second"));
        ADD_FAILURE() << "duplicate id was recorded";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "duplicate traced message id");
    }
    ASSERT_EQ(recorder.eventCount(), 1u);
    EXPECT_EQ(recorder.events()[0].rootCause, "first");
    // Ids are (epoch, counter) pairs: the same counter under another epoch is a different message.
    EXPECT_EQ(recorder.record(messageEvent({3, 5}, {}, "third")), kTraceRecorded);
    EXPECT_TRUE(recorder.validateCausality().empty());
}

TEST(TraceRecorder, ValidatesTheCausalOriginOfEveryMessageEvent) {
    const std::string noId = "message event has no message id";
    const std::string noRoot = "message has no causal root";
    const std::string badParent = "missing, cyclic or future parent";
    // The violations are listed in the order validateCausality() must return them, one string per
    // problem.
    struct Case {
        const char* name;
        std::vector<TraceEvent> events;
        Strings violations;
    };
    // The id value stays in place and only the flag is cleared, which shows that the flag alone
    // decides whether a message has an id.
    TraceEvent withoutId = messageEvent({1, 0}, {});
    withoutId.hasMessageId = false;
    TraceEvent withoutIdBadParent = messageEvent({1, 0}, {{9, 9}});
    withoutIdBadParent.hasMessageId = false;
    // Any listed parent, even one that cannot be resolved, spares an event the missing-root
    // finding; "missing parent" therefore expects only badParent. A parent counts only if it was
    // recorded earlier: in the last parent case {8,0} is absent, {1,0} is fine and {2,0} is the
    // event itself, giving two entries.
    const Case cases[] = {
        {"rooted message", {messageEvent({1, 0}, {}, "public-root:a")}, {}},
        {"parented message without root",
         {messageEvent({1, 0}, {}, "r"), messageEvent({2, 0}, {{1, 0}})},
         {}},
        {"neither parent nor root", {messageEvent({1, 0}, {})}, {noRoot}},
        {"no id is not checked for a root", {withoutId}, {noId}},
        {"no id still checks parents", {withoutIdBadParent}, {noId, badParent}},
        {"missing parent", {messageEvent({1, 0}, {{7, 7}})}, {badParent}},
        {"self parent", {messageEvent({1, 0}, {{1, 0}})}, {badParent}},
        {"future parent", {messageEvent({2, 0}, {{1, 0}}), messageEvent({1, 0}, {}, "r")}, {badParent}},
        {"one entry per bad parent",
         {messageEvent({1, 0}, {}, "r"), messageEvent({2, 0}, {{8, 0}, {1, 0}, {2, 0}})},
         {badParent, badParent}},
        {"work events are not checked", {workEvent(""), workEvent("r")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder recorder = makeRecorder();
        for (const TraceEvent& event : c.events) {
            // record() accepts causally broken events; they are found only when
            // validateCausality() walks the finished trace.
            ASSERT_EQ(recorder.record(event), kTraceRecorded);
        }
        EXPECT_EQ(recorder.validateCausality(), c.violations);
    }
}

// Builds the expected record prefix: magic, mode, both hashes, length-prefixed identity,
// completeness flag, capacity, event count. Integers are little-endian and there is no padding, so
// a changed order or width fails the format tests.
std::vector<std::uint8_t> header(std::uint8_t mode, bool complete, std::uint64_t capacity,
                                 std::uint64_t count) {
    std::vector<std::uint8_t> bytes(kTraceMagic.begin(), kTraceMagic.end());
    appendU8(bytes, mode);
    appendLe64(bytes, kGraph);
    appendLe64(bytes, kEvidence);
    appendLe32(bytes, static_cast<std::uint32_t>(kIdentity.size()));
    bytes.insert(bytes.end(), kIdentity.begin(), kIdentity.end());
    appendU8(bytes, complete ? 1 : 0);
    appendLe64(bytes, capacity);
    appendLe64(bytes, count);
    return bytes;
}

TEST(TraceRecorder, EmptyRecorderEncodesToItsHeaderLine) {
    const TraceRecorder recorder = makeRecorder(65536, 1);
    const std::vector<std::uint8_t> encoded = recorder.encodeTraceRecord(false);
    // After the magic come 1 + 8 + 8 + 4 + 13 + 1 + 8 + 8 = 51 bytes, where 13 is the length of
    // the identity; the magic supplies the rest of the 64.
    ASSERT_EQ(encoded.size(), 64u);
    EXPECT_EQ(encoded, header(1, true, 65536, 0));
    const std::string line = recorder.toJsonl(false);
    const std::string hex = toLowerHex(encoded);
    ASSERT_EQ(hex.size(), 128u);
    EXPECT_EQ(line, "{\"schema\":\"quelna-trace/1\",\"record\":\"" + hex + "\"}\n");
}

TEST(TraceRecorder, EncodesEveryEventFieldInOrder) {
    // Capacity 1 in mode 0 lets the repeated record below clear the completeness flag without
    // closing the recorder.
    TraceRecorder recorder = makeRecorder(1, 0);
    // Nearly every field gets a value of its own, so two swapped fields of equal width would show
    // up in the comparison.
    TraceEvent event = messageEvent({0x0102, 0x0304}, {{0x05, 0x06}}, "rc");
    event.engineId = "e";
    event.adapterId = "ad";
    event.engineEpoch = 7;
    event.transitionId = 8;
    event.modelTime = -2;
    event.payload.storeId = "s";
    event.payload.slot = 9;
    event.payload.generation = 10;
    event.payload.ownerEpoch = 11;
    event.payload.descriptor.schema = "x/1";
    event.payload.descriptor.shape = {2, 3};
    event.payload.descriptor.layout = 1;
    event.payload.descriptor.device = -1;
    event.payload.descriptor.stream = 12;
    event.payload.digest = 13;
    event.payload.sealed = true;
    event.schedulingWord = "sw";
    event.transportWord = "tw";
    event.adapterWeightHash = "wh";
    event.configHash = "ch";
    event.extraText = "xt";
    event.extraBytes = {0xAB, 0xCD};
    ASSERT_EQ(recorder.record(event), kTraceRecorded);
    // The event repeats a message id already recorded, yet this does not throw, because a full
    // recorder turns events away before looking for duplicates.
    recorder.record(event);  // dropped: the trace becomes incomplete

    std::vector<std::uint8_t> event0;
    // Strings are written as a 32-bit byte length followed by the bytes, without a terminator.
    const auto str = [&](std::string_view text) {
        appendLe32(event0, static_cast<std::uint32_t>(text.size()));
        event0.insert(event0.end(), text.begin(), text.end());
    };
    appendLe64(event0, 0);
    appendU8(event0, 3);
    appendU8(event0, 1);
    appendLe64(event0, 0x0102);
    appendLe64(event0, 0x0304);
    appendLe32(event0, 1);
    appendLe64(event0, 0x05);
    appendLe64(event0, 0x06);
    str("rc");
    str("e");
    appendU8(event0, 1);
    str("ad");
    appendLe64(event0, 7);
    str(kIdentity);
    appendLe64(event0, 8);
    // The model time of -2 in 64-bit two's complement.
    appendLe64(event0, 0xFFFFFFFFFFFFFFFEULL);
    str("s");
    appendLe64(event0, 9);
    appendLe64(event0, 10);
    appendLe64(event0, 11);
    str("x/1");
    // The shape is a 32-bit count of dimensions followed by each dimension in 64 bits.
    appendLe32(event0, 2);
    appendLe64(event0, 2);
    appendLe64(event0, 3);
    appendU8(event0, 6);  // float32
    appendU8(event0, 1);
    appendU8(event0, 0);
    // The device of -1 in 32-bit two's complement.
    appendLe32(event0, 0xFFFFFFFFU);
    appendLe64(event0, 12);
    appendLe64(event0, 13);
    appendU8(event0, 1);
    str("sw");
    str("tw");
    str("wh");
    str("ch");
    appendLe64(event0, kGraph);
    appendLe64(event0, kEvidence);
    str("xt");

    std::vector<std::uint8_t> withoutBytes = header(0, false, 1, 1);
    withoutBytes.insert(withoutBytes.end(), event0.begin(), event0.end());
    std::vector<std::uint8_t> withBytes = withoutBytes;
    // The extra bytes come last, behind a 64-bit length. Leaving them out writes length 0 and does
    // not drop the field, so a reader finds the same layout either way.
    appendLe64(withoutBytes, 0);
    appendLe64(withBytes, 2);
    withBytes.push_back(0xAB);
    withBytes.push_back(0xCD);

    EXPECT_EQ(recorder.encodeTraceRecord(false), withoutBytes);
    EXPECT_EQ(recorder.encodeTraceRecord(true), withBytes);
    EXPECT_EQ(recorder.toJsonl(true),
              "{\"schema\":\"quelna-trace/1\",\"record\":\"" + toLowerHex(withBytes) + "\"}\n");

    // The recorder keeps the event as this encoding; reading it back gives every field again.
    ASSERT_EQ(recorder.events().size(), 1u);
    // The event's own sequence was left at 0, which is also its record position, so the whole
    // event can be compared.
    EXPECT_EQ(recorder.events()[0], event);
}

// Events with byte lists among events without: only the former change when the lists are left out.
TEST(TraceRecorder, LeavingEventBytesOutEmptiesEachListInPlace) {
    TraceRecorder withLists = makeRecorder();
    TraceRecorder withoutLists = makeRecorder();
    for (std::uint64_t i = 0; i < 5; ++i) {
        TraceEvent event = messageEvent({1, i}, {}, "root-" + std::to_string(i));
        // Events 0, 2 and 4 get lists of 1, 3 and 5 bytes; 1 and 3 get none. The second recorder
        // receives the same events with the lists cleared.
        if (i % 2 == 0) {
            event.extraBytes.assign(i + 1, static_cast<std::uint8_t>(0xA0 + i));
        }
        withLists.record(event);
        event.extraBytes.clear();
        withoutLists.record(event);
    }
    EXPECT_EQ(withLists.encodeTraceRecord(false), withoutLists.encodeTraceRecord(false));
    EXPECT_EQ(withLists.encodeTraceRecord(false), withoutLists.encodeTraceRecord(true));
    // Guards the equalities above: the lists must really be in the full encoding, or those would
    // hold trivially.
    EXPECT_NE(withLists.encodeTraceRecord(true), withoutLists.encodeTraceRecord(true));
    EXPECT_EQ(withLists.toJsonl(false), withoutLists.toJsonl(true));
    EXPECT_EQ(withLists.events()[4].extraBytes, std::vector<std::uint8_t>(5, 0xA4));
    EXPECT_TRUE(withLists.events()[3].extraBytes.empty());
}

TEST(TraceRecorder, TakingTheLineLeavesTheRecorderClosedAndEmpty) {
    TraceRecorder recorder = makeRecorder(2, 0);
    TraceEvent event = messageEvent({1, 1}, {{9, 9}});  // its parent was never recorded
    event.extraBytes = {0x01, 0x02};
    recorder.record(event);
    recorder.record(messageEvent({1, 2}, {{1, 1}}));
    recorder.record(messageEvent({1, 3}, {{1, 2}}));  // dropped: the trace becomes incomplete
    // Only {9,9} is unknown; the second event's parent {1,1} was recorded just before it.
    ASSERT_EQ(recorder.validateCausality().size(), 1u);
    const std::string line = recorder.toJsonl(false);

    // The reference line has to be made first, since taking the line empties the recorder.
    EXPECT_EQ(recorder.takeJsonl(false), line);
    EXPECT_TRUE(recorder.closed());
    EXPECT_FALSE(recorder.complete());
    EXPECT_EQ(recorder.eventCount(), 0u);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(recorder.validateCausality().empty());
    // Mode, capacity and the incomplete flag outlive the taking; only the events are gone, so the
    // count is 0.
    EXPECT_EQ(recorder.encodeTraceRecord(true), header(0, false, 2, 0));
    // The recorder has free capacity again and is in mode 0, so this refusal comes from the
    // closing done by takeJsonl().
    EXPECT_EQ(recorder.record(messageEvent({1, 4}, {{1, 2}})), kTraceRefusedClosed);
}

TEST(TraceRecorder, EventWithoutMessageIdWritesNoId) {
    TraceRecorder recorder = makeRecorder();
    recorder.record(workEvent("r"));
    const std::vector<std::uint8_t> encoded = recorder.encodeTraceRecord(false);
    // Offsets within the event: the sequence takes bytes 0 to 7, the kind is byte 8, the id flag
    // byte 9. With no id written, the 32-bit parent count starts at byte 10.
    const std::size_t at = header(1, true, 16, 1).size();
    ASSERT_GT(encoded.size(), at + 14);
    EXPECT_EQ(encoded[at + 8], kTraceWorkEvent);
    EXPECT_EQ(encoded[at + 9], 0);  // has message id; no id follows
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + at + 10, encoded.begin() + at + 14),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));  // parent count
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
