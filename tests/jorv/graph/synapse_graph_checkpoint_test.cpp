/*
 * Checks the byte layout of a SynapseGraph checkpoint and how loading treats good and damaged
 * blobs. One small graph exists in two forms: built through the graph's own calls, and assembled
 * field by field in little-endian order. The tests save the first and compare it with the second,
 * load the second and save it again, or change bytes at fixed offsets and see what the load makes
 * of them. The offset constants fit this one blob, so a change to its synapses or to the group's
 * name has to be carried into them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jorv/graph/synapse_graph.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first: le(b, 0x3F000000, 4) appends 00 00 00 3F. The width is at most 8, since a
// 64-bit value must not be shifted by 64 or more.
void le(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void text(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Overwrites eight bytes in place, so the blob keeps its length and later offsets stay right. The
// range at to at + 7 must lie inside the blob, because operator[] does not check it.
void putLe64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Three neurons, a declared minimum delay of 2, an inhibitory synapse with learning fields set, a
// disabled self-synapse with its own aux fields, and one group "ab" of both at gain 0.5.
SynapseGraph goldenGraph() {
    Synapse inhibitory;
    inhibitory.source = 1;
    inhibitory.target = 2;
    inhibitory.weight = 0.5f;
    inhibitory.delay = 3;
    inhibitory.inhibitory = true;
    inhibitory.learningKind = 7;
    Synapse self;
    self.source = 0;
    self.target = 0;
    self.weight = 1.0f;
    self.delay = 2;
    self.enabled = false;
    self.auxIndex = 5;
    self.auxEdge = 6;
    SynapseGraph graph(3, {inhibitory, self}, 2);
    // The state's fields refer into the graph, so writing through this const object still changes
    // synapse 0, the inhibitory one.
    const SynapseLearningState state = graph.learningState(0);
    state.reserved = 0x11;
    state.lastUpdate = -0x22;
    // The members go in as 1, 0 and stand in the blob as 0, 1: the graph keeps them ascending, and
    // a load refuses any other order.
    graph.addEdgeGroup("ab", {1, 0});
    graph.setEdgeGroupGain(0, 0.5);
    return graph;
}

// The same graph's blob, assembled by hand.
Bytes goldenBytes() {
    Bytes b;
    text(b, "JORVSYN1");
    le(b, 3, 8);           // node count
    le(b, 1, 1);           // minimum delay declared
    le(b, 2, 8);           // minimum delay
    le(b, 1, 1);           // excitatory routing
    le(b, 1, 1);           // inhibitory routing
    le(b, 2, 8);           // synapse count
    le(b, 1, 8);           // 0: source
    le(b, 2, 8);           //    target
    le(b, 0x3F000000, 4);  //    weight 0.5f
    le(b, 3, 8);           //    delay
    le(b, 1, 1);           //    inhibitory
    le(b, 7, 4);           //    learningKind
    le(b, 0x11, 8);        //    learningReserved
    // The last learning update is signed. The cast keeps its two's complement, so -0x22 is written
    // as DE followed by seven FF bytes.
    le(b, static_cast<std::uint64_t>(-0x22), 8);
    le(b, 1, 1);           //    enabled
    // goldenGraph leaves the aux fields of this synapse alone, so the all-ones values here and
    // below are their defaults.
    le(b, 0xFFFFFFFF, 4);  //    auxIndex
    le(b, ~0ULL, 8);       //    auxEdge
    le(b, 1, 1);           //    live
    le(b, 0, 8);           // 1: source
    le(b, 0, 8);           //    target
    le(b, 0x3F800000, 4);  //    weight 1.0f
    le(b, 2, 8);           //    delay
    le(b, 0, 1);           //    inhibitory
    le(b, 0, 4);           //    learningKind
    le(b, 0, 8);           //    learningReserved
    le(b, 0, 8);           //    lastLearningUpdate
    le(b, 0, 1);           //    enabled
    le(b, 5, 4);           //    auxIndex
    le(b, 6, 8);           //    auxEdge
    le(b, 1, 1);           //    live
    text(b, "1PUORGQB");   // group section tag
    le(b, 1, 8);           // group count
    le(b, 2, 8);           // 0: name length
    text(b, "ab");
    le(b, 0x3FE0000000000000ULL, 8);  // gain 0.5
    le(b, 2, 8);                      // member count
    le(b, 0, 8);
    le(b, 1, 8);
    return b;
}

// Offsets inside the golden blob.
constexpr std::size_t kSynapses = 35;
// A synapse record takes 63 bytes: 8 + 8 + 4 + 8 for endpoints, weight and delay, 1 + 4 + 8 + 8 up
// to the last learning update, then 1 + 4 + 8 + 1. Two records after the 35 header bytes put the
// group section at 161.
constexpr std::size_t kGroups = kSynapses + 2 * 63;
constexpr std::size_t kGroupCount = kGroups + 8;
// Tag, group count and name length, eight bytes each, come before the name.
constexpr std::size_t kName = kGroups + 24;
constexpr std::size_t kGain = kName + 2;
constexpr std::size_t kMemberCount = kGain + 8;
constexpr std::size_t kMembers = kMemberCount + 8;

TEST(SynapseGraphCheckpoint, WritesTheHandAssembledBytes) {
    EXPECT_EQ(goldenGraph().saveCheckpoint(), goldenBytes());
}

TEST(SynapseGraphCheckpoint, RestoresEverythingSoTheNextSaveIsIdentical) {
    const Bytes golden = goldenBytes();
    // The receiving graph needs the blob's node count of three but no synapses, since the load
    // brings them.
    SynapseGraph graph(3, {});
    ASSERT_TRUE(graph.loadCheckpoint(BlobCursor(golden)));
    EXPECT_EQ(graph.saveCheckpoint(), golden);
    EXPECT_EQ(graph.dMin(), 2);
    EXPECT_EQ(graph.synapse(0), goldenGraph().synapse(0));
    EXPECT_EQ(graph.findEdgeGroup("ab").members, (std::vector<EdgeId>{0, 1}));
    EXPECT_EQ(graph.edgeGain(1), 0.5);
    EXPECT_EQ(graph.outgoingEdges(1).size(), 1U);

    // The group is a real group again: its gain reaches the deliveries and its name is taken.
    graph.setNamedEdgeGroupGain("ab", 0.25);
    EXPECT_EQ(graph.edgeGain(0), 0.25);
    EXPECT_THROW(graph.addEdgeGroup("ab", {0}), InvalidSynapse);
    // The restored group holds id 0, so the next one gets id 1.
    EXPECT_EQ(graph.addEdgeGroup("c", {0}), 1U);
}

TEST(SynapseGraphCheckpoint, LoadsABlobWithoutTheGroupSection) {
    Bytes bytes = goldenBytes();
    // The group section may be missing, but only as a whole: cut exactly at its start the blob
    // loads, while half a tag gets it refused.
    bytes.resize(kGroups);
    // Starts with "ab" in place, so the empty list afterwards shows that a load replaces the
    // groups rather than merging them.
    SynapseGraph graph = goldenGraph();
    ASSERT_TRUE(graph.loadCheckpoint(BlobCursor(bytes)));
    EXPECT_TRUE(graph.edgeGroups().empty());
    EXPECT_EQ(graph.edgeGain(0), 1.0);
    EXPECT_EQ(graph.synapseCount(), 2U);
    EXPECT_THROW(graph.findEdgeGroup("ab"), SynapseRoutingViolation);
}

TEST(SynapseGraphCheckpoint, RoutingFlagsSwitchWholeSignClassesOff) {
    Synapse excitatory;
    excitatory.source = 0;
    excitatory.target = 1;
    excitatory.weight = 1.0f;
    Synapse inhibitory = excitatory;
    inhibitory.weight = 0.5f;
    inhibitory.inhibitory = true;
    const Bytes saved = SynapseGraph(2, {excitatory, inhibitory}).saveCheckpoint();
    const auto deliveredAfterLoading = [&](std::uint8_t excitatoryByte, std::uint8_t inhibitoryByte) {
        Bytes bytes = saved;
        // The flags follow the magic, node count, presence byte and minimum delay: 8 + 8 + 1 + 8 =
        // 25. The delay field takes its eight bytes even though this graph declares no minimum.
        bytes[25] = excitatoryByte;
        bytes[26] = inhibitoryByte;
        SynapseGraph graph(2, {});
        EXPECT_TRUE(graph.loadCheckpoint(BlobCursor(bytes)));
        struct Values final : IEventSink {
            std::uint64_t insert(const JorvEvent& event) override {
                values.push_back(event.value);
                return values.size();
            }
            std::vector<double> values;
        } sink;
        graph.fanOut(0, 0, sink, 0);
        EXPECT_EQ(graph.excitatoryEnabled(), excitatoryByte != 0);
        EXPECT_EQ(graph.inhibitoryEnabled(), inhibitoryByte != 0);
        return sink.values;
    };
    EXPECT_EQ(deliveredAfterLoading(1, 1), (std::vector<double>{1.0, -0.5}));
    // A class switched off produces no events at all, not events of value 0.
    EXPECT_EQ(deliveredAfterLoading(0, 1), (std::vector<double>{-0.5}));
    // Any nonzero byte enables.
    EXPECT_EQ(deliveredAfterLoading(7, 0), (std::vector<double>{1.0}));
}

TEST(SynapseGraphCheckpoint, RefusesMalformedBlobsAndKeepsTheGraph) {
    // Each row damages a fresh golden blob of 219 bytes. Counts are chosen to fail narrowly: three
    // synapses need 189 bytes where 184 remain, and three members need 24 where 16 remain. A
    // member count of 2^61 times 8 bytes is 2^64, which wraps to 0, so a size check that
    // multiplies would let it through.
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"shorter than the magic", [](Bytes& b) { b.resize(7); }},
        {"other magic", [](Bytes& b) { b[7] = '2'; }},
        {"another node count", [](Bytes& b) { putLe64(b, 8, 4); }},
        {"presence byte 2", [](Bytes& b) { b[16] = 2; }},
        {"declared minimum 0", [](Bytes& b) { putLe64(b, 17, 0); }},
        {"declared minimum above a delay", [](Bytes& b) { putLe64(b, 17, 3); }},
        {"synapse count beyond the bytes", [](Bytes& b) { putLe64(b, 27, (b.size() - 35) / 63 + 1); }},
        {"synapse count near 2^61", [](Bytes& b) { putLe64(b, 27, 1ULL << 61); }},
        {"truncated inside a synapse", [](Bytes& b) { b.resize(kSynapses + 70); }},
        {"inhibitory byte 2", [](Bytes& b) { b[kSynapses + 28] = 2; }},
        {"enabled byte 2", [](Bytes& b) { b[kSynapses + 49] = 2; }},
        {"live byte 2", [](Bytes& b) { b[kSynapses + 62] = 2; }},
        {"endpoint outside", [](Bytes& b) { putLe64(b, kSynapses + 8, 3); }},
        {"negative weight", [](Bytes& b) { b[kSynapses + 19] = 0xBF; }},
        {"delay 0 without a declared minimum",
         [](Bytes& b) {
             // With the declared minimum of 2 in force a delay of 0 would already be too small.
             // Clearing the presence byte leaves the rule that a delay must be above 0.
             b[16] = 0;
             putLe64(b, kSynapses + 20, 0);
         }},
        {"other section tag", [](Bytes& b) { b[kGroups] = '2'; }},
        {"tag cut short", [](Bytes& b) { b.resize(kGroups + 4); }},
        {"group count above the id space", [](Bytes& b) { putLe64(b, kGroupCount, 0x100000000ULL); }},
        {"group count beyond the records", [](Bytes& b) { putLe64(b, kGroupCount, 2); }},
        {"empty name", [](Bytes& b) { putLe64(b, kGroups + 16, 0); }},
        {"name longer than the bytes", [](Bytes& b) { putLe64(b, kGroups + 16, 1000); }},
        {"gain above 1", [](Bytes& b) { putLe64(b, kGain, 0x3FF0000000000001ULL); }},
        {"NaN gain", [](Bytes& b) { putLe64(b, kGain, 0x7FF8000000000000ULL); }},
        {"no members", [](Bytes& b) { putLe64(b, kMemberCount, 0); }},
        {"member count beyond the bytes", [](Bytes& b) { putLe64(b, kMemberCount, 3); }},
        {"member count near 2^61", [](Bytes& b) { putLe64(b, kMemberCount, 1ULL << 61); }},
        {"member beyond the synapses", [](Bytes& b) { putLe64(b, kMembers + 8, 2); }},
        {"members descending", [](Bytes& b) { putLe64(b, kMembers, 2); }},
        {"duplicate members", [](Bytes& b) { putLe64(b, kMembers, 1); }},
        {"duplicate names",
         [](Bytes& b) {
             // Appends a second copy of the whole group record, from its name length on, and
             // raises the count to match, so the repeated name is the only thing wrong.
             const Bytes group(b.begin() + kGroups + 16, b.end());
             b.insert(b.end(), group.begin(), group.end());
             putLe64(b, kGroupCount, 2);
         }},
        {"one trailing byte", [](Bytes& b) { b.push_back(0); }},
        {"trailing byte without groups",
         [](Bytes& b) {
             b.resize(kGroups);
             b.push_back(0);
         }},
    };
    for (const auto& c : cases) {
        Synapse kept;
        kept.target = 1;
        // Three nodes, as in the blob: with another count every row would be refused for that and
        // its own damage would go untested.
        SynapseGraph graph(3, {kept});
        graph.addEdgeGroup("kept", {0});
        const Bytes before = graph.saveCheckpoint();
        Bytes bytes = goldenBytes();
        c.damage(bytes);
        EXPECT_FALSE(graph.loadCheckpoint(BlobCursor(bytes))) << c.what;
        // A refused load must leave nothing half replaced, and comparing whole checkpoints covers
        // synapses and groups together.
        EXPECT_EQ(graph.saveCheckpoint(), before) << c.what;
    }
}

TEST(SynapseGraphCheckpoint, ReadsFromTheCursorPosition) {
    // Two foreign bytes in front: the load has to start at the cursor's position 2, not at the
    // start of the buffer.
    Bytes bytes = {0xAA, 0xBB};
    const Bytes golden = goldenBytes();
    bytes.insert(bytes.end(), golden.begin(), golden.end());
    SynapseGraph graph(3, {});
    EXPECT_TRUE(graph.loadCheckpoint(BlobCursor(bytes, 2)));
    EXPECT_EQ(graph.saveCheckpoint(), golden);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
