/*
 * Exercises SynapseGraph through its public calls: what it refuses and with which message, how it
 * indexes synapses by source and target, and what a spike's fan-out sends to an event sink. Small
 * graphs are built with link, and a RecordingSink keeps the events fanOut emits so they can be
 * compared by edge, time and value. EdgeIds are positions in the list of synapses, so the expected
 * rows can be read off the constructor calls. Several tests change weights, gains or synapses
 * after the indexes and cached values exist, because those must follow such changes.
 */
#include "jorv/graph/synapse_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/events/bucket_event_store.hpp"
#include "jorv/events/recording_sink.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::RecordingSink;

// The defaults make a valid excitatory synapse, so a test spells out only the fields it is about.
Synapse link(NodeId source, NodeId target, float weight = 1.0f, ModelTime delay = 10,
             bool inhibitory = false) {
    Synapse s;
    s.source = source;
    s.target = target;
    s.weight = weight;
    s.delay = delay;
    s.inhibitory = inhibitory;
    return s;
}

// "Kind: message" of what `call` throws, so a table row checks the class and the text at once.
std::string failureOf(const std::function<void()>& call) {
    // Only the two graph error classes are turned into text. An exception of another class passes
    // through and fails the test by itself.
    try {
        call();
    } catch (const InvalidSynapse& error) {
        return std::string("InvalidSynapse: ") + error.what();
    } catch (const SynapseRoutingViolation& error) {
        return std::string("SynapseRoutingViolation: ") + error.what();
    }
    return "no failure";
}

// Copies a span into a vector, because spans have no operator== of their own. The row offsets go
// through here too, as they have the same element type as EdgeIds.
std::vector<EdgeId> ids(std::span<const EdgeId> span) {
    return {span.begin(), span.end()};
}

TEST(SynapseGraph, RefusesBadSynapsesAndGroupsWithTheFirstFailingCheck) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Each call builds a new graph, so no row sees another's changes. It has EdgeIds 0 to 2,
    // NodeIds 0 to 3 and a declared minimum delay of 5, which makes 3 the first bad EdgeId and 4
    // the first bad NodeId.
    auto graph = [] { return SynapseGraph(4, {link(0, 1), link(1, 2), link(2, 3)}, 5); };
    // Many rows break several rules at once, and the message shows which check ran first. link(2,
    // 0, nan, 0) in a graph of two nodes has a bad endpoint, weight and delay, and the endpoint is
    // reported. For a synapse the order is endpoint, weight, delay; for a group it is name empty,
    // no members, name taken, duplicates, then liveness of the members.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string failure;
    } cases[] = {
        {"min delay 0", [] { SynapseGraph(2, {}, 0); }, "InvalidSynapse: network min_delay must be positive"},
        {"min delay checked before synapses", [] { SynapseGraph(2, {link(5, 0)}, -1); },
         "InvalidSynapse: network min_delay must be positive"},
        {"target outside", [] { SynapseGraph(2, {link(0, 2)}); },
         "InvalidSynapse: synapse endpoint is outside the network"},
        {"endpoint before weight", [] { SynapseGraph(2, {link(2, 0, nan, 0)}); },
         "InvalidSynapse: synapse endpoint is outside the network"},
        {"NaN weight", [] { SynapseGraph(2, {link(0, 1, nan)}); },
         "InvalidSynapse: synapse weight magnitude must be finite and >= 0"},
        {"negative weight before delay", [] { SynapseGraph(2, {link(0, 1, -0.5f, 0)}); },
         "InvalidSynapse: synapse weight magnitude must be finite and >= 0"},
        {"delay 0", [] { SynapseGraph(2, {link(0, 1, 1.0f, 0)}); },
         "InvalidSynapse: synapse delay must be >= network min_delay and > 0"},
        {"delay below the declared minimum", [] { SynapseGraph(2, {link(0, 1, 1.0f, 4)}, 5); },
         "InvalidSynapse: synapse delay must be >= network min_delay and > 0"},
        {"first failing synapse wins",
         [] {
             // The first synapse fails the last check and the second fails the first one.
             // Reporting the delay shows that each synapse is checked in full before the next.
             SynapseGraph(2, {link(0, 1, 1.0f, 0), link(0, 7)});
         },
         "InvalidSynapse: synapse delay must be >= network min_delay and > 0"},
        {"addSynapses checks the declared minimum",
         [&] { graph().addSynapses(std::vector{link(0, 1, 1.0f, 4)}); },
         "InvalidSynapse: synapse delay must be >= network min_delay and > 0"},
        {"empty name before no members", [&] { graph().addEdgeGroup("", {}); },
         "InvalidSynapse: edge group name must not be empty"},
        {"no members", [&] { graph().addEdgeGroup("g", {}); },
         "InvalidSynapse: edge group must contain at least one synapse"},
        {"name taken before duplicates",
         [&] {
             auto g = graph();
             g.addEdgeGroup("g", {0});
             // The name is taken and the member 1 is given twice; the name is reported.
             g.addEdgeGroup("g", {1, 1});
         },
         "InvalidSynapse: edge group name must be unique"},
        {"duplicate members before range",
         [&] {
             // The repeated 3 and the 99 are both outside the list as well, yet the duplicate is
             // reported, so that check looks at the ids alone.
             graph().addEdgeGroup("g", {3, 1, 3, 99});
         },
         "InvalidSynapse: edge group must not contain duplicate synapses"},
        {"member beyond the list",
         [&] {
             // EdgeId 2 is the last valid one and 3 the first beyond it. An id outside the list
             // gets the same message as a dead synapse.
             graph().addEdgeGroup("g", {2, 3});
         },
         "InvalidSynapse: edge group target must be a live synapse"},
        {"gain above 1 before the id", [&] { graph().setEdgeGroupGain(99, 1.5); },
         "InvalidSynapse: edge group gain must be finite and in [0, 1]"},
        {"negative gain", [&] { graph().setEdgeGroupGain(0, -0.0625); },
         "InvalidSynapse: edge group gain must be finite and in [0, 1]"},
        {"NaN gain", [&] { graph().setEdgeGroupGain(0, std::numeric_limits<double>::quiet_NaN()); },
         "InvalidSynapse: edge group gain must be finite and in [0, 1]"},
        {"unknown group id", [&] { graph().setEdgeGroupGain(0, 1.0); },
         "SynapseRoutingViolation: JORV edge group id is out of range"},
        {"unknown group name", [&] { graph().setNamedEdgeGroupGain("g", 0.5); },
         "SynapseRoutingViolation: JORV edge group name is unknown"},
        {"infinite weight before the EdgeId", [&] { graph().setWeightMagnitude(99, inf); },
         "InvalidSynapse: synapse weight magnitude must be finite and >= 0"},
        {"weight of an unknown EdgeId", [&] { graph().setWeightMagnitude(3, 1.0f); },
         "SynapseRoutingViolation: JORV synapse EdgeId is out of range"},
        {"synapse beyond the list", [&] { graph().synapse(3); },
         "SynapseRoutingViolation: JORV synapse EdgeId is out of range"},
        {"liveness beyond the list", [&] { graph().isLive(3); },
         "SynapseRoutingViolation: JORV synapse EdgeId is out of range"},
        {"learning state beyond the list", [&] { graph().learningState(3); },
         "SynapseRoutingViolation: JORV synapse EdgeId is out of range"},
        {"source NodeId = node count", [&] { graph().outgoingEdges(4); },
         "SynapseRoutingViolation: JORV source NodeId is out of range"},
        {"fan-out from NodeId = node count",
         [&] {
             RecordingSink sink;
             graph().fanOut(4, 0, sink, kNoCauseHandle);
         },
         "SynapseRoutingViolation: JORV source NodeId is out of range"},
        {"destination NodeId = node count", [&] { graph().incomingEdges(4); },
         "SynapseRoutingViolation: JORV destination NodeId is out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.call), c.failure) << c.what;
    }
}

TEST(SynapseGraph, FailedChangesLeaveTheGraphAsItWas) {
    SynapseGraph graph(3, {link(0, 1)});
    graph.addEdgeGroup("g", {0});
    const Blob before = graph.saveCheckpoint();
    // The first synapse of the batch is good and the second is not. The whole batch has to be
    // checked before anything is appended, or 1 -> 2 would stay behind; the empty row of source 1
    // below confirms that it did not.
    EXPECT_THROW(graph.addSynapses(std::vector{link(1, 2), link(2, 9)}), InvalidSynapse);
    EXPECT_THROW(graph.addEdgeGroup("h", {0, 5}), InvalidSynapse);
    EXPECT_THROW(graph.setEdgeGroupGain(0, 2.0), InvalidSynapse);
    EXPECT_THROW(graph.setWeightMagnitude(0, -1.0f), InvalidSynapse);
    EXPECT_EQ(graph.saveCheckpoint(), before);
    EXPECT_EQ(graph.synapseCount(), 1U);
    EXPECT_EQ(graph.outgoingEdges(1).size(), 0U);
}

TEST(SynapseGraph, CsrRowsListLiveEdgesAscendingAndFollowAdditions) {
    // Sources out of order, a neuron without synapses (3) and two edges between the same pair.
    SynapseGraph graph(4, {link(2, 0), link(0, 1), link(2, 1), link(0, 2), link(2, 0)});
    EXPECT_EQ(ids(graph.outgoingEdges(0)), (std::vector<EdgeId>{1, 3}));
    EXPECT_EQ(ids(graph.outgoingEdges(1)), (std::vector<EdgeId>{}));
    EXPECT_EQ(ids(graph.outgoingEdges(2)), (std::vector<EdgeId>{0, 2, 4}));
    EXPECT_TRUE(graph.outgoingEdges(3).empty());
    EXPECT_EQ(ids(graph.outgoingEdgeIds()), (std::vector<EdgeId>{1, 3, 0, 2, 4}));
    // Row n runs from offsets[n] up to but not including offsets[n + 1], so four nodes need five
    // offsets. Source 2 owns positions 2 to 4 of the id list, which hold 0, 2 and 4; equal
    // neighbours such as 2, 2 mean an empty row.
    EXPECT_EQ(ids(graph.outgoingOffsets()), (std::vector<std::uint64_t>{0, 2, 2, 5, 5}));
    EXPECT_EQ(ids(graph.incomingEdges(0)), (std::vector<EdgeId>{0, 4}));
    EXPECT_EQ(ids(graph.incomingEdges(1)), (std::vector<EdgeId>{1, 2}));

    // Returns the EdgeId of the first synapse added; the rest follow in list order, here 5 and 6.
    // The rows were already built by the queries above, so they have to be rebuilt to show them.
    EXPECT_EQ(graph.addSynapses(std::vector{link(3, 0), link(0, 3)}), 5U);
    EXPECT_EQ(graph.synapseCount(), 7U);
    EXPECT_EQ(graph.liveCount(), 7U);
    EXPECT_EQ(ids(graph.outgoingEdges(0)), (std::vector<EdgeId>{1, 3, 6}));
    EXPECT_EQ(ids(graph.outgoingEdges(3)), (std::vector<EdgeId>{5}));
    EXPECT_EQ(ids(graph.incomingEdges(0)), (std::vector<EdgeId>{0, 4, 5}));
    EXPECT_TRUE(graph.isLive(6));
}

// A graph whose synapse 1 is dead: only a restored blob can hold one.
SynapseGraph withDeadSynapse() {
    SynapseGraph source(
        3, {link(0, 1, 1.0f, 30), link(0, 2, 1.0f, 7), link(1, 2, 1.0f, 20), link(0, 1, 1.0f, 40)});
    // The group is made while all four synapses are live, since a dead one would be refused as a
    // member.
    source.addEdgeGroup("all", {0, 1, 2, 3});
    Blob bytes = source.saveCheckpoint();
    // Byte 160 is the live flag of synapse 1: a header of 35 bytes, one record of 63, then the
    // last byte, at offset 62, of the second record.
    bytes[35 + 63 * 1 + 62] = 0;
    SynapseGraph graph(3, {});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a graph.
    EXPECT_TRUE(graph.loadCheckpoint(BlobCursor(bytes)));
    return graph;
}

TEST(SynapseGraph, DeadSynapsesAppearInNoIndexAndCountForNothing) {
    const SynapseGraph graph = withDeadSynapse();
    EXPECT_EQ(graph.synapseCount(), 4U);
    EXPECT_EQ(graph.liveCount(), 3U);
    EXPECT_FALSE(graph.isLive(1));
    // The record of a dead synapse stays readable under its old EdgeId, so the ids after it do not
    // shift.
    EXPECT_EQ(graph.synapse(1).delay, 7);
    EXPECT_EQ(ids(graph.outgoingEdges(0)), (std::vector<EdgeId>{0, 3}));
    EXPECT_EQ(ids(graph.outgoingEdgeIds()), (std::vector<EdgeId>{0, 3, 2}));
    EXPECT_EQ(ids(graph.incomingEdges(2)), (std::vector<EdgeId>{2}));
    // The dead synapse's delay of 7 does not count.
    EXPECT_EQ(graph.dMin(), 20);

    // A restored group may keep a dead member; a new one may not take it.
    EXPECT_EQ(graph.findEdgeGroup("all").members, (std::vector<EdgeId>{0, 1, 2, 3}));
    // addEdgeGroup changes the graph and the one above is const, so the attempt is made on a copy.
    SynapseGraph copy = graph;
    EXPECT_EQ(failureOf([&] {
                  copy.addEdgeGroup("g", {0, 1});
              }),
              "InvalidSynapse: edge group target must be a live synapse");
}

TEST(SynapseGraph, DMinIsTheDeclaredMinimumOrTheSmallestLiveDelay) {
    // With no declared minimum and no synapses there is no delay to take, and the result is empty
    // rather than 0.
    EXPECT_EQ(SynapseGraph(2, {}).dMin(), std::nullopt);
    EXPECT_EQ(SynapseGraph(0, {}).dMin(), std::nullopt);
    EXPECT_EQ(SynapseGraph(2, {}, 5'000'000).dMin(), 5'000'000);
    // The declared minimum is returned even when every delay is larger, here 9'000'000 against
    // 5'000'000.
    EXPECT_EQ(SynapseGraph(2, {link(0, 1, 1.0f, 9'000'000)}, 5'000'000).dMin(), 5'000'000);

    SynapseGraph graph(2, {link(0, 1, 1.0f, 30)});
    EXPECT_EQ(graph.dMin(), 30);
    // A shorter delay arriving later must lower the derived minimum from 30 to 12, so a value
    // worked out by the call above may not be kept.
    graph.addSynapses(std::vector{link(1, 0, 1.0f, 12)});
    EXPECT_EQ(graph.dMin(), 12);
}

TEST(SynapseGraph, FanOutDeliversSignedWeightTimesTheGainsInEdgeOrder) {
    // Gets EdgeId 3 below, so the muted synapse at the end of the list is 5.
    Synapse disabled = link(0, 1, 3.0f);
    disabled.enabled = false;
    SynapseGraph graph(5, {
                              link(0, 1, 0.5f, 10),            // in both groups
                              link(0, 2, 0.25f, 20, true),     // inhibitory
                              link(0, 3, 0.0f, 30),            // weight 0
                              disabled, link(1, 0, 1.0f, 10),  // another source
                              link(0, 4, 2.0f, 40),            // muted group
                          });
    graph.addEdgeGroup("half", {0, 1});
    graph.addEdgeGroup("also half", {0});
    graph.addEdgeGroup("mute", {5});
    graph.setNamedEdgeGroupGain("half", 0.5);
    graph.setNamedEdgeGroupGain("also half", 0.5);
    graph.setNamedEdgeGroupGain("mute", 0.0);
    EXPECT_EQ(graph.edgeGain(0), 0.25);
    EXPECT_EQ(graph.edgeGain(1), 0.5);
    EXPECT_EQ(graph.edgeGain(2), 1.0);
    // edgeGain does not throw for an EdgeId outside the list but answers 1, as for a synapse in no
    // group.
    EXPECT_EQ(graph.edgeGain(999), 1.0);

    RecordingSink sink;
    std::vector<std::pair<JorvEvent, std::uint64_t>> seen;
    const auto scheduled = graph.fanOut(0, 1000, sink, 77, [&](const JorvEvent& event, std::uint64_t cause) {
        seen.emplace_back(event, cause);
    });
    ASSERT_EQ(scheduled, 3U);
    ASSERT_EQ(sink.events.size(), 3U);
    // Time is 1000 plus the delay, and value is the signed weight times the gains: 0.5 * 0.5 * 0.5
    // = 0.125 for edge 0 and -(0.25 * 0.5) = -0.125 for edge 1. Edge 2 has weight 0 and is still
    // delivered, whereas a gain of 0 drops edge 5 altogether.
    const struct {
        ModelTime time;
        NodeId target;
        EdgeId edge;
        double value;
    } expected[] = {{1010, 1, 0, 0.125}, {1020, 2, 1, -0.125}, {1030, 3, 2, 0.0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const JorvEvent& event = sink.events[i];
        EXPECT_EQ(event.time, expected[i].time);
        EXPECT_EQ(event.kind, EventKind::kSynapticDelivery);
        EXPECT_EQ(event.source, 0U);
        EXPECT_EQ(event.target, expected[i].target);
        EXPECT_EQ(event.edge, expected[i].edge);
        EXPECT_EQ(event.value, expected[i].value);
        EXPECT_EQ(event.extra, 0U);
        EXPECT_EQ(seen[i].first, event) << "the callback sees the event with its handle";
        // The RecordingSink numbers its events from 100, so a handle of 100 + i can only have come
        // from the sink's return value.
        EXPECT_EQ(seen[i].first.handle, 100 + i);
        EXPECT_EQ(seen[i].second, 77U);
    }

    // Unmuting restores the delivery, and no callback is needed.
    graph.setEdgeGroupGain(2, 1.0);
    RecordingSink again;
    EXPECT_EQ(graph.fanOut(0, 0, again, kNoCauseHandle), 4U);
    EXPECT_EQ(again.events.back().value, 2.0);
}

// The index built in spans of edges, as threads build it, holds every node's edges in ascending EdgeId
// order, whatever the number of spans and the order they are taken in, and takes no more spans than
// the edges fill with counts; the lazy index is the one of one span.
TEST(SynapseGraph, CsrBuiltInSpansEqualsTheLazyOne) {
    std::vector<Synapse> synapses;
    for (std::uint64_t k = 0; k < 300; ++k) {
        // 300 synapses with sources 0 to 18 and targets 0 to 16. The last node has an empty row in
        // both directions, and neither endpoint rises with the EdgeId, so the rows have to be
        // sorted out of a mixed list.
        synapses.push_back(link(k * 7 % 19, k * 11 % 17, 1.0f, 10 + static_cast<ModelTime>(k % 5)));
    }
    // The expected rows, made the plain way: going through the EdgeIds upwards leaves each node's
    // list ascending.
    std::vector<std::vector<EdgeId>> from(20);
    std::vector<std::vector<EdgeId>> into(20);
    for (EdgeId e = 0; e < synapses.size(); ++e) {
        from[synapses[e].source].push_back(e);
        into[synapses[e].target].push_back(e);
    }
    const SynapseGraph lazy(20, synapses);
    // Spans asked for and spans granted. For 300 edges a request of 1000 is cut to 14, so the
    // loops below must run over the returned number.
    for (const auto& [parts, settled] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {2, 2}, {3, 3}, {8, 8}, {1000, 14}}) {
        SCOPED_TRACE(parts);
        const SynapseGraph graph(20, synapses);
        ASSERT_FALSE(graph.csrCurrent());
        // The steps have a fixed order: lay out, count every span, sum, place every span, finish.
        // Placing needs the starting positions that the sum derives from all the counts. Within
        // the counting and the placing steps the spans may come in any order.
        EXPECT_EQ(graph.layOutCsr(parts), settled);
        // Spans counted and placed out of order, as threads may take them.
        for (std::size_t p = settled; p > 0; --p) {
            graph.countCsr(p - 1);
        }
        graph.sumCsr();
        for (std::size_t p = settled; p > 0; --p) {
            graph.placeCsr(p - 1);
        }
        graph.finishCsr();
        EXPECT_TRUE(graph.csrCurrent());
        for (NodeId u = 0; u < 20; ++u) {
            EXPECT_TRUE(std::ranges::equal(graph.outgoingEdges(u), from[u])) << u;
            EXPECT_TRUE(std::ranges::equal(graph.incomingEdges(u), into[u])) << u;
            EXPECT_TRUE(std::ranges::equal(lazy.outgoingEdges(u), from[u])) << u;
            EXPECT_TRUE(std::ranges::equal(lazy.incomingEdges(u), into[u])) << u;
        }
    }
}

// Each source's deliveries by range of target are fanOut's own, each in its range and in rank order,
// and follow a change of the gains or of the ranges.
TEST(SynapseGraph, RangeRowsSplitEachFanOutByTargetRange) {
    Synapse disabled = link(0, 5, 3.0f, 5);
    disabled.enabled = false;
    // Source 0 delivers edges 0, 1, 3 and 5, which get ranks 0 to 3: edge 4 is disabled and edge 6
    // will be muted. Source 3 delivers edge 2 and, once its group is heard again, edge 7.
    SynapseGraph graph(7, {link(0, 6, 1.0f, 30), link(0, 1, 0.5f, 20, true), link(3, 2, 1.0f, 10),
                           link(0, 4, 2.0f, 15), disabled, link(0, 2, 1.0f, 40), link(0, 0, 0.25f, 50),
                           link(3, 6, 1.0f, 60)});
    graph.addEdgeGroup("mute", {6, 7});
    graph.setNamedEdgeGroupGain("mute", 0.0);
    // Compares the range rows with a real fanOut for every source. With size 3 and 3 ranges, the
    // targets 6, 1, 4 and 2 of source 0 fall into ranges 2, 0, 1 and 0, so range 0 holds ranks 1
    // and 3.
    const auto check = [&](NodeId size, std::uint32_t ranges) {
        SCOPED_TRACE(testing::Message() << size << " by " << ranges);
        const SynapseGraph::RangeRows& rows = graph.rangeRows(size, ranges);
        for (NodeId source = 0; source < 7; ++source) {
            RecordingSink sink;
            // Sent at time 0, so an event's time equals its delay and can be compared with the
            // delay of a range delivery.
            graph.fanOut(source, 0, sink, kNoCauseHandle);
            // One slot for each event of the fan-out. A rank that no range delivers leaves its
            // slot default-made, and the comparison with the sink's events fails.
            std::vector<JorvEvent> made(sink.events.size());
            // The maximum stays for a source that delivers nothing, and the rows are expected to
            // hold the same value.
            ModelTime earliest = std::numeric_limits<ModelTime>::max();
            for (std::uint32_t r = 0; r < ranges; ++r) {
                std::uint64_t rank = 0;
                // Each source has ranges + 1 offsets of its own, one start per range and a final
                // end. With 3 ranges, source 1 uses offsets 4 to 7, and its range r spans
                // offsets[4 + r] to offsets[5 + r].
                for (std::uint64_t k = rows.offsets[source * (ranges + 1) + r]; k < rows.offsets[source * (ranges + 1) + r + 1];
                     ++k) {
                    const SynapseGraph::RangeDelivery& d = rows.deliveries[k];
                    // The last range also takes the targets past its end: with size 2 and 2
                    // ranges, target 6 gives 3 and is held to range 1.
                    EXPECT_EQ(std::min<NodeId>(d.target / size, ranges - 1), r);
                    // The first delivery of a range is exempt, because its rank may be 0 and rank
                    // starts at 0.
                    EXPECT_TRUE(k == rows.offsets[source * (ranges + 1) + r] || d.rank > rank);
                    rank = d.rank;
                    ASSERT_LT(d.rank, made.size());
                    // Starts from the real event, which supplies the fields a range delivery
                    // lacks, such as the handle, and then puts the delivery's own fields over it.
                    made[d.rank] = sink.events[d.rank];
                    made[d.rank].target = d.target;
                    made[d.rank].edge = d.edge;
                    made[d.rank].time = d.delay;
                    made[d.rank].value = d.value;
                    earliest = std::min(earliest, d.delay);
                }
            }
            // The count has to match as well, since a rank delivered in two ranges would only fill
            // the same slot twice.
            EXPECT_EQ(rows.offsets[source * (ranges + 1) + ranges] - rows.offsets[source * (ranges + 1)], made.size());
            EXPECT_EQ(made, sink.events);
            EXPECT_EQ(rows.scheduled[source], sink.events.size());
            EXPECT_EQ(rows.earliest[source], earliest);
        }
        // The muted synapse still counts for the overflow check; the disabled one does not.
        EXPECT_EQ(rows.latest[0], 50);
        EXPECT_EQ(rows.latest[3], 60);
        EXPECT_EQ(rows.latest[1], 0);
    };
    check(3, 3);
    check(2, 2);
    graph.setNamedEdgeGroupGain("mute", 0.5);
    // Same size and number of ranges as the call before, so only the changed gain can cause new
    // rows: edge 7 joins edge 2 for source 3.
    EXPECT_EQ(graph.rangeRows(2, 2).scheduled[3], 2U);
    check(2, 2);
    check(7, 1);
}

// A gain is the product of its groups' gains in the order the groups were added, whether the groups
// came before or after a gain was set, before or after more synapses, and across a checkpoint.
TEST(SynapseGraph, GainsFollowGroupsAddedBetweenGainChanges) {
    SynapseGraph graph(4, {link(0, 1), link(1, 2), link(2, 3)});
    graph.addEdgeGroup("a", {0, 1});
    graph.setEdgeGroupGain(0, 0.5);
    graph.addEdgeGroup("b", {1, 2});
    // Group "b" starts at gain 1, so joining it leaves the 0.5 from "a" unchanged.
    EXPECT_EQ(graph.edgeGain(1), 0.5);
    graph.setEdgeGroupGain(1, 0.25);
    EXPECT_EQ(graph.edgeGain(1), 0.125);
    EXPECT_EQ(graph.edgeGain(2), 0.25);
    const EdgeId added = graph.addSynapses(std::vector<Synapse>{link(3, 0)});
    graph.addEdgeGroup("c", {1, added});
    graph.setEdgeGroupGain(2, 0.5);
    graph.setEdgeGroupGain(0, 1.0);
    EXPECT_EQ(graph.edgeGain(0), 1.0);
    // Group "a" is back at 1, which leaves 1 * 0.25 * 0.5 = 0.125 from all three groups.
    EXPECT_EQ(graph.edgeGain(1), 0.125);
    EXPECT_EQ(graph.edgeGain(added), 0.5);

    SynapseGraph restored(4, {});
    const Blob bytes = graph.saveCheckpoint();
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(bytes)));
    for (EdgeId edge = 0; edge <= added; ++edge) {
        EXPECT_EQ(restored.edgeGain(edge), graph.edgeGain(edge)) << edge;
    }
    // Shows that the memberships came back and not just the products: with "b" at 1, edge 1 keeps
    // 1 * 1 * 0.5 and edge 2 returns to 1.
    restored.setEdgeGroupGain(1, 1.0);
    EXPECT_EQ(restored.edgeGain(1), 0.5);
    EXPECT_EQ(restored.edgeGain(2), 1.0);
}

TEST(SynapseGraph, FanOutChecksTheDeliveryTimeBeforeSkippingAZeroGain) {
    const ModelTime late = std::numeric_limits<ModelTime>::max() - 5;
    SynapseGraph graph(2, {link(0, 1, 1.0f, 5), link(0, 1, 1.0f, 6)});
    RecordingSink sink;
    // Sent at max - 6, the two deliveries fall on max - 1 and max, the last time that can be
    // represented.
    EXPECT_EQ(graph.fanOut(0, late - 1, sink, 1), 2U);

    graph.addEdgeGroup("silent", {1});
    graph.setEdgeGroupGain(0, 0.0);
    RecordingSink lost;
    try {
        // One tick later edge 0 lands exactly on the maximum and edge 1 would pass it. Edge 1 is
        // muted and would send nothing, but its time is checked first, so the call still throws.
        graph.fanOut(0, late, lost, 1);
        FAIL() << "no TimeOverflow";
    } catch (const TimeOverflow& error) {
        EXPECT_STREQ(error.what(), "JORV model time overflow");
    }
    // The event inserted before the failure stays in the sink; fanOut does not take it back.
    ASSERT_EQ(lost.events.size(), 1U);
    EXPECT_EQ(lost.events[0].time, std::numeric_limits<ModelTime>::max());
}

TEST(SynapseGraph, FanOutFillsFutureWindowsOfTheEventStore) {
    SynapseGraph graph(3, {link(0, 2, 1.0f, 25), link(0, 1, 1.0f, 10), link(1, 2, 1.0f, 10)});
    // The event store is built with the graph's shortest delay, here 10, so a delivery cannot land
    // in the window its own spike belongs to.
    const ModelTime dMin = *graph.dMin();
    BucketEventStore store(dMin, 4);
    EXPECT_EQ(graph.fanOut(0, 0, store, kNoCauseHandle), 2U);
    // The deliveries so far are edge 0 at 25, edge 1 at 10 and edge 2 at 15, with handles 0, 1 and
    // 2 in the order they were inserted.
    EXPECT_EQ(graph.fanOut(1, 5, store, 1), 1U);

    std::vector<JorvEvent> window;
    ModelTime start = 0;
    ModelTime end = 0;
    // This window starts at the earliest event, 10, and holds the ones at 10 and 15. The event at
    // 25 is left for the next window although it has the lowest handle.
    ASSERT_TRUE(store.nextWindow(100, window, start, end));
    EXPECT_EQ(start, 10);
    ASSERT_EQ(window.size(), 2U);
    EXPECT_EQ(window[0].edge, 1U) << "handles follow EdgeId order within a spike";
    EXPECT_EQ(window[0].handle, 1U);
    EXPECT_EQ(window[1].edge, 2U);
    EXPECT_EQ(window[1].time, 15);
    ASSERT_TRUE(store.nextWindow(100, window, start, end));
    ASSERT_EQ(window.size(), 1U);
    EXPECT_EQ(window[0].edge, 0U);
    EXPECT_EQ(window[0].handle, 0U);
    // A spike inside a drained window cannot reach back into it.
    EXPECT_THROW(graph.fanOut(1, 0, store, 1), LookaheadViolation);
}

TEST(SynapseGraph, WeightsAndLearningFieldsChangeInPlace) {
    SynapseGraph graph(2, {link(0, 1, 1.0f), link(1, 0, 1.0f)});
    graph.setWeightMagnitude(1, 0.75f);
    const SynapseLearningState state = graph.learningState(1);
    state.reserved = 9;
    state.lastUpdate = 1234;
    // Read after the changes: the weight setter and the learning state both have to reach the
    // stored synapse itself.
    const Synapse& changed = graph.synapse(1);
    EXPECT_EQ(changed.weight, 0.75f);
    EXPECT_EQ(changed.learningReserved, 9U);
    EXPECT_EQ(changed.lastLearningUpdate, 1234);
    EXPECT_EQ(graph.synapse(0).weight, 1.0f);

    RecordingSink sink;
    graph.fanOut(1, 0, sink, kNoCauseHandle);
    ASSERT_EQ(sink.events.size(), 1U);
    EXPECT_EQ(sink.events[0].value, 0.75);
}

// Fan-out reads a copy of each synapse's delivered value kept beside the outgoing index: weight and
// gain changes made after the index is built must reach it, at the right place in rows whose EdgeIds
// interleave, and a copy's changes must not reach the original.
TEST(SynapseGraph, FanOutFollowsChangesMadeAfterItsIndexIsBuilt) {
    SynapseGraph graph(3, {link(0, 1, 1.0f, 10), link(1, 2, 1.0f, 10), link(0, 2, 2.0f, 20, true),
                           link(1, 0, 3.0f, 30), link(0, 1, 4.0f, 40), link(2, 0, 5.0f, 50)});
    graph.addEdgeGroup("pair", {2, 3});
    // Builds the index and the delivered values now, so that the setters below have something to
    // keep up to date. Grouped by source the edges stand as 0, 2, 4, 1, 3, 5, so edge 1 is at
    // position 3 and an EdgeId cannot serve as a position.
    graph.buildCaches();
    const auto values = [](const SynapseGraph& g, NodeId source) {
        RecordingSink sink;
        g.fanOut(source, 0, sink, kNoCauseHandle);
        std::vector<std::pair<EdgeId, double>> out;
        for (const JorvEvent& event : sink.events) {
            out.emplace_back(event.edge, event.value);
        }
        return out;
    };
    using Row = std::vector<std::pair<EdgeId, double>>;
    // Taken once the caches exist, so a copy that shared them with the original would show the
    // changes below.
    SynapseGraph copy = graph;
    graph.setWeightMagnitude(2, 0.5f);
    graph.setEdgeGroupGain(0, 0.25);
    graph.setWeightMagnitude(4, 0.75f);
    // Edge 2 is inhibitory: -(0.5 * 0.25) = -0.125. Edge 4 is in no group and keeps its new
    // weight.
    EXPECT_EQ(values(graph, 0), (Row{{0, 1.0}, {2, -0.125}, {4, 0.75}}));
    EXPECT_EQ(values(graph, 1), (Row{{1, 1.0}, {3, 0.75}}));
    graph.setEdgeGroupGain(0, 0.0);
    EXPECT_EQ(values(graph, 0), (Row{{0, 1.0}, {4, 0.75}}));
    EXPECT_EQ(values(graph, 1), (Row{{1, 1.0}}));
    // Going from 0 back to 1 must bring back 3.0 for edge 3, so the value has to come from the
    // stored weight; a cached product of 0 could not be scaled up again.
    graph.setEdgeGroupGain(0, 1.0);
    EXPECT_EQ(values(graph, 1), (Row{{1, 1.0}, {3, 3.0}}));
    EXPECT_EQ(values(copy, 0), (Row{{0, 1.0}, {2, -2.0}, {4, 4.0}}));

    // A group added after the index was built has to act on it too: 5 * 0.5 = 2.5.
    graph.addEdgeGroup("late", {5});
    graph.setNamedEdgeGroupGain("late", 0.5);
    EXPECT_EQ(values(graph, 2), (Row{{5, 2.5}}));
    SynapseGraph restored(3, {});
    const Blob bytes = graph.saveCheckpoint();
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(bytes)));
    EXPECT_EQ(values(restored, 2), (Row{{5, 2.5}}));
}

// A checkpoint base may leave the graph out while the graph keeps its revision, so every change to what
// the checkpoint holds must move it on, and nothing else may.
TEST(SynapseGraph, EveryChangeToTheCheckpointMovesTheRevisionOn) {
    // Each change runs on its own graph. The load of its own bytes counts as a change although the
    // content stays the same.
    const std::vector<std::pair<std::string, std::function<void(SynapseGraph&)>>> changes{
        {"weight", [](SynapseGraph& g) { g.setWeightMagnitude(0, 0.5f); }},
        {"learning fields", [](SynapseGraph& g) { g.learningState(1).reserved = 7; }},
        {"synapses", [](SynapseGraph& g) { g.addSynapses(std::vector{link(2, 0)}); }},
        {"group", [](SynapseGraph& g) { g.addEdgeGroup("h", {1}); }},
        {"gain", [](SynapseGraph& g) { g.setEdgeGroupGain(0, 0.5); }},
        {"load of its own bytes",
         [](SynapseGraph& g) {
             const Blob bytes = g.saveCheckpoint();
             ASSERT_TRUE(g.loadCheckpoint(BlobCursor(bytes)));
         }},
    };
    for (const auto& [name, change] : changes) {
        SynapseGraph graph(3, {link(0, 1), link(1, 2)});
        graph.addEdgeGroup("g", {0});
        // A copy keeps the revision it was made with and serves as the mark the changed graph is
        // measured against.
        const SynapseGraph copy = graph;
        EXPECT_EQ(copy.revision(), graph.revision()) << name;
        change(graph);
        const std::uint64_t changed = graph.revision();
        EXPECT_GT(changed, copy.revision()) << name;
        // From here on only calls that leave the checkpoint's content alone, among them the ones
        // that build an index or collect weight changes. The casts to void mark the results as
        // dropped on purpose.
        static_cast<void>(graph.outgoingEdges(0));
        static_cast<void>(graph.dMin());
        static_cast<void>(graph.saveCheckpoint());
        static_cast<void>(graph.takeWeightChanges());
        RecordingSink sink;
        graph.fanOut(0, 0, sink, kNoCauseHandle);
        EXPECT_EQ(graph.revision(), changed) << name;
    }
}

TEST(SynapseGraph, CopiesAreIndependent) {
    SynapseGraph graph(3, {link(0, 1)});
    graph.addEdgeGroup("g", {0});
    // The copy gets a new synapse and a new gain. The original must keep one edge and gain 1 both
    // in its groups and in the gain worked out per edge.
    SynapseGraph copy = graph;
    copy.addSynapses(std::vector{link(0, 2)});
    copy.setEdgeGroupGain(0, 0.5);
    EXPECT_EQ(graph.outgoingEdges(0).size(), 1U);
    EXPECT_EQ(copy.outgoingEdges(0).size(), 2U);
    EXPECT_EQ(graph.edgeGain(0), 1.0);
    EXPECT_EQ(copy.edgeGain(0), 0.5);
    EXPECT_EQ(graph.findEdgeGroup("g").gain, 1.0);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
