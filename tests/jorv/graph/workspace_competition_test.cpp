/*
 * Tests how competition between coalitions of neurons is checked and then built as synapses in a
 * graph. One table of specs goes to both validateCompetition and buildWorkspaceCompetition, which
 * must report the same error text, so the builder cannot drift from the check. Two further tests
 * pin the ids, order and fields of the synapses built. The last makes the graph itself refuse a
 * synapse and compares checkpoints, so a build has to happen in full or not at all.
 */
#include "jorv/graph/workspace_competition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Core::Testing::errorOf;

constexpr const char* kIncompatible =
    "summed lateral inhibition lacks recurrent support or exceeds the 4x compatibility limit for "
    "winner-take-most competition";

// Coalitions of the given sizes over consecutive neurons.
WorkspaceSpec competition(std::vector<std::size_t> sizes, double recurrent, double lateral) {
    WorkspaceSpec spec;
    // Numbering runs on from one coalition to the next, so the coalitions never overlap: sizes {2,
    // 0, 2} give {0, 1}, {} and {2, 3}.
    NodeId next = 0;
    for (const std::size_t size : sizes) {
        std::vector<NodeId> members;
        for (std::size_t i = 0; i < size; ++i) {
            members.push_back(next++);
        }
        spec.coalitions.push_back(members);
    }
    spec.recurrentWeight = recurrent;
    spec.lateralWeight = lateral;
    return spec;
}

TEST(WorkspaceCompetition, AcceptsOnlyLateralInhibitionThatRecurrentSupportCarries) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The index picks the weight to spoil: 0 recurrent, 1 lateral, 2 broadcast, 3 feedback. The
    // base spec passes the check by itself, with inhibition 2 x 1.0 against a limit of 4 x 1.0, so
    // the changed weight alone causes the failure.
    const auto withWeight = [](int which, double weight) {
        WorkspaceSpec spec = competition({2, 2}, 1.0, 1.0);
        double* weights[] = {&spec.recurrentWeight, &spec.lateralWeight, &spec.broadcastWeight,
                             &spec.feedbackWeight};
        *weights[which] = weight;
        return spec;
    };
    // Support is the recurrent weight times the other members of the coalition; inhibition is the
    // lateral weight times the members of the rival. For 3 and 3 at weights 1.0 and 2.0 that is 6
    // against 4 x 2 = 8, which passes. Sizes 3 and 1 fail although the large side is well
    // supported, because the single member has no partner and so no support against 3 x 0.5. Rows
    // named "before" hold two faults and fix which one is reported first.
    const struct {
        const char* what;
        WorkspaceSpec spec;
        std::string failure;
    } cases[] = {
        {"one coalition", competition({3}, 1.0, 0.0), "competition needs at least two participants"},
        {"an empty coalition", competition({2, 0, 2}, 1.0, 0.0), "a competing coalition has no members"},
        {"empty before weights", competition({0, 2}, nan, 0.0), "a competing coalition has no members"},
        {"negative recurrent", withWeight(0, -1.0), "competition weights must be finite and >= 0"},
        {"NaN lateral", withWeight(1, nan), "competition weights must be finite and >= 0"},
        {"infinite broadcast", withWeight(2, inf), "competition weights must be finite and >= 0"},
        {"negative feedback", withWeight(3, -0.5), "competition weights must be finite and >= 0"},
        {"weights before compatibility", competition({1, 1}, 0.0, -1.0),
         "competition weights must be finite and >= 0"},
        {"single members inhibit without support", competition({1, 1}, 1.0, 1.0), kIncompatible},
        {"single members without inhibition", competition({1, 1}, 1.0, 0.0), "<no error>"},
        {"no recurrent weight", competition({3, 3}, 0.0, 1.0), kIncompatible},
        {"3 and 3: inhibition 6 within 4 x 2", competition({3, 3}, 1.0, 2.0), "<no error>"},
        {"3 and 3: inhibition 9 beyond 4 x 2", competition({3, 3}, 1.0, 3.0), kIncompatible},
        {"2 and 2: exactly 4 x the support", competition({2, 2}, 1.0, 2.0), "<no error>"},
        {"2 and 2: just beyond 4 x", competition({2, 2}, 1.0, 2.0000001), kIncompatible},
        {"the small coalition lacks support", competition({3, 1}, 1.0, 0.5), kIncompatible},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidWorkspace>([&] { validateCompetition(c.spec); }), c.failure) << c.what;
        // A fresh graph per case keeps the synapse count meaningful. Eight neurons cover the
        // largest spec in the table, which uses 0 to 5, so the graph has no reason of its own to
        // refuse an endpoint.
        SynapseGraph graph(8, {});
        EXPECT_EQ(errorOf<InvalidWorkspace>([&] { buildWorkspaceCompetition(graph, c.spec); }), c.failure)
            << c.what;
        if (c.failure != "<no error>") {
            EXPECT_EQ(graph.synapseCount(), 0U) << c.what;
        }
    }
}

using Link = std::tuple<NodeId, NodeId, float, ModelTime, bool>;

// Keeps the order of the given ids, so comparing the result with a literal list also checks the
// order in which the synapses were made. Inhibition is a separate flag; the weight stays a
// positive magnitude.
std::vector<Link> linksOf(const SynapseGraph& graph, const std::vector<EdgeId>& edges) {
    std::vector<Link> links;
    for (const EdgeId e : edges) {
        const Synapse& s = graph.synapse(e);
        links.emplace_back(s.source, s.target, s.weight, s.delay, s.inhibitory);
    }
    return links;
}

// The second argument is a count, not an end: range(6, 8) is 6 to 13.
std::vector<EdgeId> range(EdgeId first, EdgeId count) {
    std::vector<EdgeId> ids;
    for (EdgeId e = first; e < first + count; ++e) {
        ids.push_back(e);
    }
    return ids;
}

TEST(WorkspaceCompetition, BuildsFourConsecutiveListsAfterTheExistingSynapses) {
    Synapse existing;
    existing.target = 1;
    // The two existing synapses hold ids 0 and 1, so the first new id is 2.
    SynapseGraph graph(5, {existing, existing});
    // Neuron 1 belongs to both coalitions; neuron 2 is a member and a broadcast target.
    WorkspaceSpec spec;
    // The sizes of the lists follow from here. Recurrent: 2 ordered pairs in each of 2 coalitions,
    // 4 in all. Lateral: 2 x 2 pairs in both directions, 8. Broadcast: 4 memberships x 2 targets,
    // less the pair of neuron 2 with itself, 7; feedback mirrors it with 7. With the 2 existing
    // synapses that makes 28.
    spec.coalitions = {{0, 1}, {1, 2}};
    spec.recurrentWeight = 1.0;
    spec.lateralWeight = 0.1;
    spec.recurrentDelay = 2;
    spec.lateralDelay = 3;
    spec.broadcastWeight = 0.3;
    spec.feedbackWeight = 0.4;
    spec.broadcastDelay = 4;
    spec.feedbackDelay = 5;
    spec.broadcastTargets = {2, 4};

    const WorkspaceEdges edges = buildWorkspaceCompetition(graph, spec);
    EXPECT_EQ(edges.recurrent, range(2, 4));
    EXPECT_EQ(edges.lateral, range(6, 8));
    EXPECT_EQ(edges.broadcast, range(14, 7));
    EXPECT_EQ(edges.feedback, range(21, 7));
    EXPECT_EQ(graph.synapseCount(), 28U);

    EXPECT_EQ(
        linksOf(graph, edges.recurrent),
        (std::vector<Link>{
            {0, 1, 1.0f, 2, false}, {1, 0, 1.0f, 2, false}, {1, 2, 1.0f, 2, false}, {2, 1, 1.0f, 2, false}}));
    // The shared neuron gets an inhibitory synapse onto itself from each side.
    const float lateral = 0.1f;
    // The source member varies slowest and the members of the other coalition fastest; the first
    // coalition inhibits the second before the reverse.
    EXPECT_EQ(linksOf(graph, edges.lateral), (std::vector<Link>{{0, 1, lateral, 3, true},
                                                                {0, 2, lateral, 3, true},
                                                                {1, 1, lateral, 3, true},
                                                                {1, 2, lateral, 3, true},
                                                                {1, 0, lateral, 3, true},
                                                                {1, 1, lateral, 3, true},
                                                                {2, 0, lateral, 3, true},
                                                                {2, 1, lateral, 3, true}}));
    // Member 2 neither broadcasts to itself nor hears from itself.
    const float broadcast = 0.3f;
    // Neuron 1 sends once per membership, so its links to 2 and 4 appear twice; duplicates are not
    // merged.
    EXPECT_EQ(linksOf(graph, edges.broadcast), (std::vector<Link>{{0, 2, broadcast, 4, false},
                                                                  {0, 4, broadcast, 4, false},
                                                                  {1, 2, broadcast, 4, false},
                                                                  {1, 4, broadcast, 4, false},
                                                                  {1, 2, broadcast, 4, false},
                                                                  {1, 4, broadcast, 4, false},
                                                                  {2, 4, broadcast, 4, false}}));
    const float feedback = 0.4f;
    // Grouped by the receiving member, in the same nesting as the broadcast list, with source and
    // target swapped.
    EXPECT_EQ(linksOf(graph, edges.feedback), (std::vector<Link>{{2, 0, feedback, 5, false},
                                                                 {4, 0, feedback, 5, false},
                                                                 {2, 1, feedback, 5, false},
                                                                 {4, 1, feedback, 5, false},
                                                                 {2, 1, feedback, 5, false},
                                                                 {4, 1, feedback, 5, false},
                                                                 {4, 2, feedback, 5, false}}));

    // Fields not set here keep the defaults of Synapse, so the comparison also shows that the
    // builder leaves them alone.
    Synapse expected;
    expected.source = 0;
    expected.target = 1;
    expected.weight = 1.0f;
    expected.delay = 2;
    EXPECT_EQ(graph.synapse(2), expected) << "learning fields 0, enabled, aux fields all ones";
    EXPECT_TRUE(graph.isLive(27));
}

TEST(WorkspaceCompetition, ZeroWeightsCreateNoSynapsesOfTheirKind) {
    SynapseGraph graph(4, {});
    WorkspaceSpec spec = competition({2, 2}, 0.0, 0.0);
    // Both targets are members of the first coalition. Feedback is then 4 members x 2 targets less
    // 2 self pairs, 6 synapses, and they start at id 0 because the other three kinds take no ids.
    spec.broadcastTargets = {0, 1};
    spec.feedbackWeight = 1.0;
    const WorkspaceEdges edges = buildWorkspaceCompetition(graph, spec);
    EXPECT_TRUE(edges.recurrent.empty());
    EXPECT_TRUE(edges.lateral.empty());
    EXPECT_TRUE(edges.broadcast.empty());
    EXPECT_EQ(edges.feedback, range(0, 6));
}

TEST(WorkspaceCompetition, ASynapseTheGraphRefusesLeavesTheGraphAsItWas) {
    Synapse existing;
    existing.target = 1;
    existing.delay = 5;
    // The last argument is the minimum delay that the graph enforces; the existing synapse just
    // meets it.
    SynapseGraph graph(4, {existing}, 5);
    // A group puts more than synapses into the checkpoint, so the comparison covers that state
    // too.
    graph.addEdgeGroup("existing", {0});
    const Blob before = graph.saveCheckpoint();

    const struct {
        const char* what;
        WorkspaceSpec spec;
        std::string failure;
    } cases[] = {
        {"feedback delay below the declared minimum",
         [] {
             WorkspaceSpec spec = competition({2, 2}, 1.0, 1.0);
             spec.recurrentDelay = spec.lateralDelay = spec.broadcastDelay = 5;
             // Feedback is the last list built, and the other three have valid delays. A builder
             // that added synapses one by one would already have changed the graph when this one
             // is refused.
             spec.feedbackDelay = 4;
             spec.broadcastTargets = {3};
             spec.broadcastWeight = spec.feedbackWeight = 1.0;
             return spec;
         }(),
         "synapse delay must be >= network min_delay and > 0"},
        {"a coalition member outside the network",
         [] {
             WorkspaceSpec spec = competition({2, 2}, 1.0, 1.0);
             spec.recurrentDelay = spec.lateralDelay = 5;
             // Neuron 4 is one past the end of a graph with neurons 0 to 3. The weights still pass
             // the compatibility check: the first coalition faces inhibition 3 against a limit of
             // 4.
             spec.coalitions[1].push_back(4);
             return spec;
         }(),
         "synapse endpoint is outside the network"},
        {"a weight too large for f32",
         [] {
             // Finite as a double and within the 4x limit, so the spec itself is valid; the value
             // exceeds the range of float and fails when the synapse is checked.
             WorkspaceSpec spec = competition({2, 2}, 1e300, 1e300);
             spec.recurrentDelay = spec.lateralDelay = 5;
             return spec;
         }(),
         "synapse weight magnitude must be finite and >= 0"},
    };
    for (const auto& c : cases) {
        // The expected type is InvalidSynapse, not InvalidWorkspace: these specs pass the
        // competition check and are refused by the graph's own rules.
        EXPECT_EQ(errorOf<InvalidSynapse>([&] { buildWorkspaceCompetition(graph, c.spec); }), c.failure)
            << c.what;
        // The graph is shared by all cases, so anything left behind by one would also show in
        // those after it.
        EXPECT_EQ(graph.saveCheckpoint(), before) << c.what;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
