/*
 * Drives LearningControl over a three-synapse ring and checks the weights it writes to the graph,
 * the state it keeps per synapse and the trace it logs. Settings are mostly reached by saving a
 * fresh control, patching bytes of the blob at fixed offsets and loading it back, so these tests
 * depend on the exact "JORVLRN1" layout. The updates then go through apply, which takes a time of
 * its own beside the time each update carries. The blob tests check that a restored control goes
 * on exactly like its source and that a refused load leaves the reader's state as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/graph/synapse_graph_format.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/learning/learning_control.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"
#include "support/kept_list.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

// ModelTime counts nanoseconds, so one millisecond is 1'000'000 units.
constexpr ModelTime kMs = 1'000'000;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Positions in a "JORVLRN1" blob of a control with no allowed groups, counted from the blob's end.
constexpr std::size_t kConsolidationFromEnd = 63;
// The offsets count back to a field's first byte. The mode takes one byte at 29, the rate eight
// bytes from 28 to 21, and the cap starts at 20. A field added behind them in the blob shifts all
// these constants.
constexpr std::size_t kTraceModeFromEnd = 29;
constexpr std::size_t kTraceRateFromEnd = 28;
constexpr std::size_t kWeightCapFromEnd = 20;
constexpr std::size_t kFreezeFromEnd = 11;
constexpr std::size_t kAllowedCountFromEnd = 37;
constexpr std::size_t kRestrictionFromEnd = 39;

// Overwrites sizeof(T) bytes in the machine's own byte order; memcpy allows an offset that is not
// aligned for T. Nothing checks the range, so at + sizeof(T) must not pass the end. Callers name T
// for integer literals, because a plain 1 would be written as an int instead of a 64-bit count or
// a single flag byte.
template <typename T>
void put(Blob& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The distance is taken from the blob's current size, so it must be at least sizeof(T), and it
// holds only until bytes are inserted behind the field.
template <typename T>
void putFromEnd(Blob& bytes, std::size_t fromEnd, T value) {
    put(bytes, bytes.size() - fromEnd, value);
}

// Three neurons in a ring: 0 -> 1 (0.5), 1 -> 2 (0.25), 2 -> 0 (0.75).
SynapseGraph ring() {
    std::vector<Synapse> synapses(3);
    // These weights are exact in float and double, which lets the tests compare many results with
    // plain equality.
    const float weights[] = {0.5f, 0.25f, 0.75f};
    for (std::size_t i = 0; i < 3; ++i) {
        synapses[i].source = i;
        synapses[i].target = (i + 1) % 3;
        synapses[i].weight = weights[i];
    }
    return SynapseGraph(3, synapses);
}

// The ring with synapse 2 no longer live.
SynapseGraph ringWithoutLastSynapse() {
    Blob bytes = ring().saveCheckpoint();
    // The live flag is the last byte of a synapse record. Skipping the header and two records and
    // then going to the end of the third clears the flag of synapse 2 and leaves its weight of
    // 0.75 in place.
    bytes[kSynapseGraphHeaderBytes + 2 * kSynapseRecordBytes + kSynapseRecordBytes - 1] = 0;
    SynapseGraph graph(3, {});
    EXPECT_TRUE(graph.loadCheckpoint(BlobCursor(bytes)));
    return graph;
}

// The spike times lie 3 and 5 units before the update, so they differ from each other and from the
// update's time, and a trace that swapped them would not match.
PlasticityUpdate update(EdgeId edge, double delta, ModelTime time = 1 * kMs) {
    PlasticityUpdate u;
    u.edge = edge;
    u.time = time;
    u.side = UpdateSide::postsynaptic;
    u.delta = delta;
    u.context.edge = edge;
    u.context.presynapticLastSpike = time - 3;
    u.context.postsynapticLastSpike = time - 5;
    u.context.ruleKind = PlasticityRuleKind::pair;
    u.context.side = UpdateSide::postsynaptic;
    return u;
}

// The time passed here is the moment of the apply call and is separate from u.time. Tests give the
// two different values to see which one ends up in the graph and in the log.
void applyOne(LearningControl& control, SynapseGraph& graph, const PlasticityUpdate& u, ModelTime time) {
    control.apply(graph, std::span(&u, 1), time);
}

// A control for the ring whose saved state `patch` changed before it was loaded.
template <typename Patch>
LearningControl restoredWith(Patch patch) {
    // The patch runs on the blob of a fresh control with default settings and an empty log, and
    // the result must still be loadable. A patch that breaks the format shows up as a failed
    // expectation here, and the test then goes on with a control whose load was refused.
    Blob bytes = LearningControl(3, 3).saveCheckpoint();
    patch(bytes);
    LearningControl control(3, 3);
    EXPECT_TRUE(control.loadCheckpoint(bytes));
    return control;
}

// Both ways of holding back a write must leave no side effect: the weight, the last update time,
// the edge state and the log all stay as they were. The edge state still equals a default-made
// one, so even the starting weight has not been taken over.
TEST(LearningControl, ChangesNothingWithTheGateOffOrForASynapseThatIsNotLive) {
    SynapseGraph graph = ring();
    LearningControl closed(3, 3);
    closed.setGateEnabled(false);
    applyOne(closed, graph, update(0, 0.05), 2 * kMs);

    SynapseGraph partial = ringWithoutLastSynapse();
    LearningControl open(3, 3);
    applyOne(open, partial, update(2, 0.05), 2 * kMs);

    EXPECT_EQ(graph.synapse(0).weight, 0.5f);
    EXPECT_EQ(graph.synapse(0).lastLearningUpdate, 0);
    EXPECT_EQ(partial.synapse(2).weight, 0.75f);
    for (const LearningControl* control : {&closed, &open}) {
        EXPECT_TRUE(control->traceLog().empty());
        EXPECT_EQ(control->edgeState(0), LearningEdgeState{});
        EXPECT_EQ(control->edgeState(2), LearningEdgeState{});
    }
}

TEST(LearningControl, FirstUpdateStartsFromTheCurrentWeightAndLogsItsCause) {
    SynapseGraph graph = ring();
    LearningControl control(3, 3);
    const PlasticityUpdate u = update(0, 0.05, 1 * kMs);
    applyOne(control, graph, u, 2 * kMs);

    // The sum is formed in double and rounded to float for the graph. The edge state keeps the
    // unrounded 0.55 as its first value and the rounded weight as its third, so repeated updates
    // build on the exact sum instead of on the float.
    const float written = static_cast<float>(0.5 + 0.05);
    EXPECT_EQ(graph.synapse(0).weight, written);
    EXPECT_EQ(graph.synapse(0).lastLearningUpdate, 1 * kMs);
    EXPECT_EQ(control.edgeState(0), (LearningEdgeState{0.55, 0.0, static_cast<double>(written), 1, 0}));

    LearningTrace expected;
    expected.edge = 0;
    expected.time = 1 * kMs;
    expected.previousWeight = 0.5;
    expected.newWeight = static_cast<double>(written);
    expected.previousA = 0.5;
    expected.newA = 0.55;
    expected.presynapticLastSpike = u.context.presynapticLastSpike;
    expected.postsynapticLastSpike = u.context.postsynapticLastSpike;
    expected.delta = 0.05;
    expected.ruleKind = PlasticityRuleKind::pair;
    expected.kind = LearningTraceKind::update;
    EXPECT_EQ(Testing::keptList(control.traceLog()), std::vector{expected});
}

// When the graph's weight is no longer the one the control last wrote, the learned 0.55 is dropped
// and learning restarts from the 0.25 found there. The log gets the externalChange entry before
// the update, so previousA of the second entry follows from newA of the first.
TEST(LearningControl, RebasesOnAWeightChangedElsewhereAndLogsThatFirst) {
    SynapseGraph graph = ring();
    LearningControl control(3, 3);
    applyOne(control, graph, update(0, 0.05, 1 * kMs), 2 * kMs);
    const double learned = static_cast<double>(graph.synapse(0).weight);
    graph.setWeightMagnitude(0, 0.25f);

    applyOne(control, graph, update(0, 0.01, 3 * kMs), 4 * kMs);

    ASSERT_EQ(control.traceLog().size(), 3u);
    const LearningTrace& rebase = control.traceLog()[1];
    EXPECT_EQ(rebase.kind, LearningTraceKind::externalChange);
    // The rebase carries the apply time of 4 ms, since no update caused it, while the update entry
    // and lastLearningUpdate carry the update's own 3 ms.
    EXPECT_EQ(rebase.time, 4 * kMs);
    EXPECT_EQ(rebase.previousWeight, learned);
    EXPECT_EQ(rebase.newWeight, 0.25);
    EXPECT_EQ(rebase.previousA, 0.55);
    EXPECT_EQ(rebase.newA, 0.25);
    EXPECT_EQ(rebase.delta, 0.0);
    EXPECT_EQ(rebase.ruleKind, PlasticityRuleKind::none);
    EXPECT_EQ(rebase.presynapticLastSpike, 0);
    const LearningTrace& next = control.traceLog()[2];
    EXPECT_EQ(next.kind, LearningTraceKind::update);
    EXPECT_EQ(next.time, 3 * kMs);
    EXPECT_EQ(next.previousA, 0.25);
    EXPECT_EQ(graph.synapse(0).weight, static_cast<float>(0.25 + 0.01));
    EXPECT_EQ(graph.synapse(0).lastLearningUpdate, 3 * kMs);
}

TEST(LearningControl, ClampsToTheCapAndToZero) {
    SynapseGraph graph = ring();
    LearningControl control(3, 3);
    // 0.5 + 2.0 would give 2.5 and is cut to the default cap of 1.0. The next change starts from
    // that 1.0, not from 2.5, and 1.0 - 5.0 is raised to 0. The stored value is clamped along with
    // the weight, so no excess is carried over.
    applyOne(control, graph, update(0, 2.0), 2 * kMs);
    EXPECT_EQ(graph.synapse(0).weight, 1.0f);
    EXPECT_EQ(control.edgeState(0).a, 1.0);

    applyOne(control, graph, update(0, -5.0), 2 * kMs);
    EXPECT_EQ(graph.synapse(0).weight, 0.0f);
    EXPECT_EQ(control.edgeState(0).a, 0.0);
    EXPECT_EQ(control.traceLog().back().newA, 0.0);

    // A NaN passes the clamps; the graph refuses the weight and nothing is recorded.
    const LearningEdgeState before = control.edgeState(0);
    EXPECT_EQ(errorOf<InvalidSynapse>([&] { applyOne(control, graph, update(0, kNan), 2 * kMs); }),
              "synapse weight magnitude must be finite and >= 0");
    EXPECT_EQ(control.edgeState(0), before);
    EXPECT_EQ(control.traceLog().size(), 2u);
}

TEST(LearningControl, LogsEveryWriteNoneOrASampleByTraceMode) {
    // Mode 0 logs nothing, mode 1 logs each write whatever the rate, and mode 2 logs at a fixed
    // stride taken from the rate. A rate of 0.25 gives writes 4 and 8; for 0.3, 1 / 0.3 = 3.33
    // becomes a stride of 3, which gives 3 and 6, with 9 beyond the eight writes made.
    const struct {
        std::uint8_t mode;
        double rate;
        std::vector<double> loggedDeltas;
    } cases[] = {
        {0, 1.0, {}},     {1, 0.25, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, 0.25, {4, 8}},
        {2, 0.3, {3, 6}}, {2, 1.0, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        LearningControl control = restoredWith([&](Blob& bytes) {
            putFromEnd(bytes, kTraceModeFromEnd, c.mode);
            putFromEnd(bytes, kTraceRateFromEnd, c.rate);
        });
        SynapseGraph graph = ring();
        std::vector<double> logged;
        for (int i = 1; i <= 8; ++i) {
            // The deltas 0.001 to 0.008 add up to 0.036, so synapse 1 goes from 0.25 to 0.286 in
            // each mode. Each delta also identifies its write: times 1000 and rounded, it is the
            // number i.
            applyOne(control, graph, update(1, i * 1e-3), 2 * kMs);
        }
        for (const LearningTrace& trace : control.traceLog()) {
            logged.push_back(std::round(trace.delta * 1e3));
        }
        EXPECT_EQ(logged, c.loggedDeltas) << "mode " << int{c.mode} << " rate " << c.rate;
        // The log never changes what is learned.
        EXPECT_NEAR(graph.synapse(1).weight, 0.286, 1e-6) << int{c.mode};
    }
}

// Inserts `count` zero bytes at `at`.
void insertAt(Blob& bytes, std::size_t at, std::size_t count) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, 0);
}

TEST(LearningControl, HoldsLearningByFreezeGroupRestrictionAndClosedGateList) {
    // Offsets for three neurons, three synapses and an empty trace log.
    constexpr std::size_t kEnabledBitAt = 8 + (8 + 3 * 4) + (8 + 3 * 32) + 8;
    constexpr std::size_t kGateCountAt = kEnabledBitAt + 1 + 8;
    const auto gateEntry = [](std::uint8_t open) {
        return [open](Blob& bytes) {
            // An entry is 16 bytes behind the 64-bit count, and its open flag sits 8 bytes into
            // the entry, at kGateCountAt + 16. The other bytes stay zero. The count has to be
            // raised together with the insertion, or the fields behind it would be read from the
            // wrong place.
            put<std::uint64_t>(bytes, kGateCountAt, 1);
            insertAt(bytes, kGateCountAt + 8, 16);
            bytes[kGateCountAt + 16] = open;
        };
    };
    const auto restriction = [](bool allowZero) {
        return [allowZero](Blob& bytes) {
            // The restriction flag is set before the insertion, while the distances from the end
            // still hold. Turning it on with an empty allowed list blocks every group; the four
            // zero bytes inserted after a count of 1 admit group 0, to which the ring's neurons
            // belong by default.
            putFromEnd<std::uint8_t>(bytes, kRestrictionFromEnd, 1);
            if (allowZero) {
                const std::size_t at = bytes.size() - kAllowedCountFromEnd;
                put<std::uint64_t>(bytes, at, 1);
                insertAt(bytes, at + 8, 4);
            }
        };
    };
    // Each case changes one condition, so the table shows which of them holds learning back on its
    // own. Freeze flags 0 and 1 each stop the update and flag 2 does not. A held update is not
    // logged either.
    const struct {
        const char* what;
        std::function<void(Blob&)> patch;
        bool learns;
    } cases[] = {
        {"defaults", [](Blob&) {}, true},
        {"freeze flag 0", [](Blob& b) { putFromEnd<std::uint8_t>(b, kFreezeFromEnd, 1); }, false},
        {"freeze flag 1", [](Blob& b) { putFromEnd<std::uint8_t>(b, kFreezeFromEnd - 1, 1); }, false},
        {"freeze flag 2", [](Blob& b) { putFromEnd<std::uint8_t>(b, kFreezeFromEnd - 2, 1); }, true},
        {"group 0 disabled", [](Blob& b) { b[kEnabledBitAt] = 0; }, false},
        {"restricted to no group", restriction(false), false},
        {"restricted to group 0", restriction(true), true},
        {"gate list ends closed", gateEntry(0), false},
        {"gate list ends open", gateEntry(1), true},
    };
    for (const auto& c : cases) {
        LearningControl control = restoredWith(c.patch);
        SynapseGraph graph = ring();
        // 0.125 is a power of two, so 0.5 + 0.125 is exactly 0.625 and the weight can be compared
        // without a tolerance.
        applyOne(control, graph, update(0, 0.125), 2 * kMs);
        EXPECT_EQ(graph.synapse(0).weight, c.learns ? 0.625f : 0.5f) << c.what;
        EXPECT_EQ(control.traceLog().size(), c.learns ? 1u : 0u) << c.what;
    }
}

TEST(LearningControl, ConsolidatesQueuedSynapsesAfterTheUpdates) {
    LearningControl control = restoredWith([](Blob& bytes) {
        const std::size_t at = bytes.size() - kConsolidationFromEnd;
        // Turns consolidation on, with the decay tau 8 bytes and the consolidation rate 16 bytes
        // behind the flag. A tau of 100 ms and a rate of 0.5 give the numbers followed below.
        bytes[at] = 1;
        put<ModelTime>(bytes, at + 8, 100 * kMs);
        put(bytes, at + 16, 0.5);
    });
    SynapseGraph graph = ring();
    applyOne(control, graph, update(0, 0.125, 10 * kMs), 20 * kMs);

    EXPECT_EQ(control.consolidationQueue(), std::vector<EdgeId>{0});
    ASSERT_EQ(control.traceLog().size(), 3u);
    // With consolidation on, the change goes into b and a stays at 0.5; the weight is their sum,
    // 0.5 + 0.125 = 0.625.
    const LearningTrace& learned = control.traceLog()[0];
    EXPECT_EQ(learned.kind, LearningTraceKind::update);
    EXPECT_EQ(learned.newA, 0.5);
    EXPECT_EQ(learned.newB, 0.125);
    EXPECT_EQ(learned.newWeight, 0.625);
    const LearningTrace& moved = control.traceLog()[1];
    EXPECT_EQ(moved.kind, LearningTraceKind::consolidation);
    EXPECT_EQ(moved.time, 20 * kMs);
    // Half of b moves over: a becomes 0.5625 and b 0.0625. The sum is unchanged by this step; it
    // is the decay after it that lowers the weight.
    EXPECT_EQ(moved.newA, 0.125 * 0.5 + 0.5);
    EXPECT_EQ(moved.newB, 0.125 - 0.125 * 0.5);
    const LearningTrace& decayed = control.traceLog()[2];
    // b decays over the 10 ms between the update at 10 ms and the apply at 20 ms, so it is
    // multiplied by exp(-0.1), which leaves about 0.0566 and a weight of about 0.619. The expected
    // value must come from portableExp, as the comparison is exact.
    const double b = portableExp(-10e6 / 100e6) * 0.0625;
    EXPECT_EQ(decayed.kind, LearningTraceKind::decay);
    EXPECT_EQ(decayed.previousB, 0.0625);
    EXPECT_EQ(decayed.newB, b);
    EXPECT_EQ(graph.synapse(0).weight, static_cast<float>(0.5625 + b));
    EXPECT_EQ(graph.synapse(0).lastLearningUpdate, 20 * kMs);

    // No time has passed since the last write: nothing more to consolidate.
    control.apply(graph, {}, 20 * kMs);
    EXPECT_EQ(control.traceLog().size(), 3u);
}

TEST(LearningControl, ReportsUnknownNodesAndSynapses) {
    LearningControl control(3, 3);
    EXPECT_EQ(control.groupOf(2), 0u);
    EXPECT_EQ(errorOf<InvalidLearningControl>([&] { control.groupOf(3); }),
              "group query outside the network");
    SynapseGraph graph = ring();
    // Edge 3 does not exist in the graph, whose ids run from 0 to 2, and the error is of the
    // graph's routing type. The message is left open here.
    EXPECT_NE(errorOf<SynapseRoutingViolation>([&] { applyOne(control, graph, update(3, 0.1), 2 * kMs); }),
              "<no error>");
    // A graph that grew past the synapses this control was built for.
    LearningControl small(3, 2);
    EXPECT_EQ(errorOf<InvalidLearningControl>([&] { applyOne(small, graph, update(2, 0.1), 2 * kMs); }),
              "learning update outside the synapse list");
}

// --- "JORVLRN1" blob ----------------------------------------------------------------------------------

// A control with a logged history and a consolidation queue, and the graph it learned on.
struct Learned {
    LearningControl control =
        restoredWith([](Blob& bytes) { bytes[bytes.size() - kConsolidationFromEnd] = 1; });
    SynapseGraph graph = ring();

    Learned() {
        const std::vector<PlasticityUpdate> updates{update(0, 0.125, 1 * kMs), update(2, -0.25, 1 * kMs)};
        control.apply(graph, updates, 2 * kMs);
    }
};

TEST(LearningControlBlob, RoundTripsAndContinuesAsTheOriginal) {
    Learned original;
    const Blob bytes = original.control.saveCheckpoint();
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "JORVLRN1");
    EXPECT_EQ(original.control.consolidationQueue(), (std::vector<EdgeId>{0, 2}));

    LearningControl restored(3, 3);
    ASSERT_TRUE(restored.loadCheckpoint(bytes));
    EXPECT_EQ(restored.saveCheckpoint(), bytes);
    EXPECT_EQ(Testing::keptList(restored.traceLog()), Testing::keptList(original.control.traceLog()));

    // The graph is copied before either control goes on, so both start from equal weights.
    // Comparing whole blobs afterwards also covers state that no accessor shows here, such as
    // anything that affects later writes.
    SynapseGraph copy = original.graph;
    applyOne(original.control, original.graph, update(0, 0.0625, 3 * kMs), 4 * kMs);
    applyOne(restored, copy, update(0, 0.0625, 3 * kMs), 4 * kMs);
    EXPECT_EQ(restored.saveCheckpoint(), original.control.saveCheckpoint());
    EXPECT_EQ(copy.saveCheckpoint(), original.graph.saveCheckpoint());
}

TEST(LearningControlBlob, RefusesSettingsAndIndexesItCannotRunWith) {
    const Blob good = Learned().control.saveCheckpoint();
    // The queue's two 8-byte ids, 0 and 2, lie directly before the consolidation settings.
    // Patching at queueAt + 8 replaces the second id: 3 is past the last synapse, 0 repeats the
    // first entry, and 1 names a synapse whose own state does not say it is queued.
    const std::size_t queueAt = good.size() - kConsolidationFromEnd - 16;
    const auto patched = [&](auto patch) {
        Blob bytes = good;
        patch(bytes);
        return bytes;
    };
    const auto consolidation = [](Blob& bytes, std::size_t offset) {
        return bytes.size() - kConsolidationFromEnd + offset;
    };
    Blob trailing = good;
    trailing.push_back(0);
    const struct {
        const char* what;
        Blob bytes;
        std::uint64_t nodes = 3;
        std::uint64_t synapses = 3;
    } cases[] = {
        {"another node count", good, 4, 3},
        {"another synapse count", good, 3, 4},
        {"a byte after the last word", trailing},
        {"trace mode 3", patched([](Blob& b) { putFromEnd<std::uint8_t>(b, kTraceModeFromEnd, 3); })},
        {"trace rate 0", patched([](Blob& b) { putFromEnd(b, kTraceRateFromEnd, 0.0); })},
        {"trace rate -1", patched([](Blob& b) { putFromEnd(b, kTraceRateFromEnd, -1.0); })},
        {"trace rate NaN", patched([](Blob& b) { putFromEnd(b, kTraceRateFromEnd, kNan); })},
        {"trace rate infinite", patched([](Blob& b) { putFromEnd(b, kTraceRateFromEnd, kInf); })},
        {"weight cap -1", patched([](Blob& b) { putFromEnd(b, kWeightCapFromEnd, -1.0); })},
        {"weight cap NaN", patched([](Blob& b) { putFromEnd(b, kWeightCapFromEnd, kNan); })},
        {"weight cap infinite", patched([](Blob& b) { putFromEnd(b, kWeightCapFromEnd, kInf); })},
        {"decay tau 0", patched([&](Blob& b) { put<ModelTime>(b, consolidation(b, 8), 0); })},
        {"decay tau -1", patched([&](Blob& b) { put<ModelTime>(b, consolidation(b, 8), -1); })},
        {"consolidation rate NaN", patched([&](Blob& b) { put(b, consolidation(b, 16), kNan); })},
        {"consolidation rate -0.5", patched([&](Blob& b) { put(b, consolidation(b, 16), -0.5); })},
        {"queued EdgeId beyond the synapses", patched([&](Blob& b) { put<EdgeId>(b, queueAt + 8, 3); })},
        {"queued EdgeId repeated", patched([&](Blob& b) { put<EdgeId>(b, queueAt + 8, 0); })},
        {"queued EdgeId not flagged queued", patched([&](Blob& b) { put<EdgeId>(b, queueAt + 8, 1); })},
        {"enabled group byte 2", patched([](Blob& b) { b[8 + 20 + 8 + 96 + 8] = 2; })},
    };
    // The reader is built with the case's counts, which must match those in the blob. Its blob is
    // compared before and after, so a load may not take over a part of the input and then fail on
    // a later field.
    for (const auto& c : cases) {
        LearningControl reader(c.nodes, c.synapses);
        const Blob before = reader.saveCheckpoint();
        EXPECT_FALSE(reader.loadCheckpoint(c.bytes)) << c.what;
        EXPECT_EQ(reader.saveCheckpoint(), before) << c.what;
    }

    // Zero rates and caps are usable, so they load.
    for (const Blob& usable : {patched([](Blob& b) { putFromEnd(b, kWeightCapFromEnd, 0.0); }),
                               patched([&](Blob& b) { put(b, consolidation(b, 16), 0.0); })}) {
        EXPECT_TRUE(LearningControl(3, 3).loadCheckpoint(usable));
    }
}

TEST(LearningControlBlob, RefusesEveryCutBlob) {
    // A blob with traces and queued synapses is used so that cuts also fall inside list entries
    // and not just between fixed fields.
    const Blob good = Learned().control.saveCheckpoint();
    LearningControl reader(3, 3);
    Testing::expectEveryPrefixRefused(
        good, [&](std::span<const std::uint8_t> prefix) { return reader.loadCheckpoint(prefix); },
        [&] { return reader.saveCheckpoint(); });
}

}  // namespace
}  // namespace Trelvik::Core::Jorv

namespace Trelvik::Core::Jorv {
namespace {

// A trace log at its limit drops its oldest writes and counts them; the sampling of writes and the
// weights learned do not notice.
TEST(LearningControl, TraceLogKeepsItsNewestWritesUpToItsLimit) {
    struct Case {
        std::uint8_t mode;
        double rate;
        std::vector<double> keptDeltas;  // the kept writes' deltas x 1000
        std::uint64_t dropped;
    };
    // Mode 1 logs all 20 writes, so a limit of 4 keeps 17 to 20 and drops 16. Mode 2 at rate 0.5
    // logs the ten even writes, keeps 14 to 20 and drops 6. Writes passed over by the sampling do
    // not count as dropped.
    const Case cases[] = {{1, 1.0, {17, 18, 19, 20}, 16}, {2, 0.5, {14, 16, 18, 20}, 6}};
    for (const Case& c : cases) {
        Blob bytes = LearningControl(3, 3).saveCheckpoint();
        putFromEnd(bytes, kTraceModeFromEnd, c.mode);
        putFromEnd(bytes, kTraceRateFromEnd, c.rate);
        // The third argument is the log limit. It belongs to the object and not to the patched
        // blob: the same bytes are loaded into the control without that argument, which keeps all
        // its logged writes.
        LearningControl bounded(3, 3, 4);
        ASSERT_TRUE(bounded.loadCheckpoint(bytes));
        LearningControl unbounded(3, 3);
        ASSERT_TRUE(unbounded.loadCheckpoint(bytes));
        SynapseGraph graph = ring();
        SynapseGraph reference = ring();
        for (int i = 1; i <= 20; ++i) {
            applyOne(bounded, graph, update(1, i * 1e-4), 2 * kMs);
            applyOne(unbounded, reference, update(1, i * 1e-4), 2 * kMs);
        }
        std::vector<double> kept;
        for (const LearningTrace& trace : bounded.traceLog()) {
            // Write i has a delta of i * 1e-4, so multiplying by 1e4 and rounding gives back its
            // number.
            kept.push_back(std::round(trace.delta * 1e4));
        }
        EXPECT_EQ(kept, c.keptDeltas) << int{c.mode};
        EXPECT_EQ(bounded.droppedTraces(), c.dropped) << int{c.mode};
        EXPECT_EQ(bounded.droppedTraces() + bounded.traceLog().size(), unbounded.traceLog().size());
        EXPECT_EQ(graph.synapse(1).weight, reference.synapse(1).weight);
        // The checkpoint carries the kept writes only, and a restore keeps the limit.
        LearningControl restored(3, 3, 4);
        ASSERT_TRUE(restored.loadCheckpoint(bounded.saveCheckpoint()));
        EXPECT_EQ(Testing::keptList(restored.traceLog()), Testing::keptList(bounded.traceLog()));
        EXPECT_LT(bounded.saveCheckpoint().size(), unbounded.saveCheckpoint().size());
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
