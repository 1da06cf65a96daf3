/*
 * Lowers small source texts with lowerSource and compares the resulting topology with values
 * worked out by hand. Nested instances are flattened into one neuron list and one edge list, so
 * most expected numbers are positions in those lists: a scope's own groups take the first indices
 * and its instances follow in the order of their use. Edges run the other way, with those of a
 * nested instance standing before those of the scope that uses it. Several tests compare the
 * warnings as a whole ordered list, so a missing, extra or reordered warning fails them. Changing
 * the order of lowering therefore shifts the expected indices throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "language/topology_random.hpp"
#include "lower_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::edgesFrom;
using Testing::Lowered;
using Testing::lowerSource;
using Testing::neuronNames;

using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Builds the names of one group's neurons in index order: "pop.x" with count 2 gives "pop.x[0]"
// and "pop.x[1]". A count of 0 or less gives an empty list.
std::vector<std::string> namesOf(const std::string& group, std::int32_t count) {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < count; ++i) {
        names.push_back(group + "[" + std::to_string(i) + "]");
    }
    return names;
}

// Names start at the instance the network declares, so the first neuron is pop.x[0] and not
// net.pop.x[0]. The seven neurons are pop.x at 0 and 1, mod.own at 2, mod.a.x at 3 and 4, and
// mod.b.x at 5 and 6. Population p is used three times and gets fresh neurons each time. The
// module's pairs {3, 5} and {4, 6} precede the network's pairs {0, 5} and {1, 6}.
TEST(ScopeInstantiation, QualifiedNamesHaveNoNetworkPrefix) {
    const Lowered lowered = lowerSource(
        "population p { neurons { x: cell[2]; } }\n"
        "module m { neurons { own: cell[1]; } use population p as a; use population p as b;\n"
        "  connect a.x -> b.x { pattern: one_to_one; } }\n"
        "network net { use population p as pop; use module m as mod;\n"
        "  connect pop.x -> mod.b.x { pattern: one_to_one; } }");
    std::vector<std::string> names = namesOf("pop.x", 2);
    // These prefixes must stay in lowering order, because the names are compared position by
    // position. Only mod.own has a single cell.
    for (const std::string group : {"mod.own", "mod.a.x", "mod.b.x"}) {
        const std::vector<std::string> more = namesOf(group, group == "mod.own" ? 1 : 2);
        names.insert(names.end(), more.begin(), more.end());
    }
    EXPECT_EQ(neuronNames(lowered.topology), names);
    // The module's own groups come before its instances; its connection uses the names a.x and b.x.
    EXPECT_EQ(edgesFrom(lowered.topology), (Pairs{{3, 5}, {4, 6}, {0, 5}, {1, 6}}));
    EXPECT_TRUE(lowered.warnings.empty());
}

// A unit number belongs to a use in the network body, not to a module type or to a nested
// instance. Inner instances share the unit of the top-level use around them, which is why
// first.i.y has unit 0 like first.x.
TEST(ScopeInstantiation, EveryTopLevelUseTakesTheNextUnit) {
    const Lowered lowered = lowerSource(
        "module inner { neurons { y: cell[1]; } }\n"
        "module m { neurons { x: cell[1]; } use module inner as i; }\n"
        "network net { use module m as first; use module undeclared as second; use module m as third; }");
    // The use of the undeclared module still takes unit 1, although it adds no neurons. The third
    // use therefore gets unit 2, and the count is 3 while only units 0 and 2 appear below.
    EXPECT_EQ(lowered.topology.unitCount, 3U);
    std::vector<std::pair<std::string, std::int32_t>> units;
    for (const TopologyNeuron& neuron : lowered.topology.neurons) {
        units.emplace_back(neuron.name, neuron.unit);
    }
    EXPECT_EQ(units, (std::vector<std::pair<std::string, std::int32_t>>{
                         {"first.x[0]", 0}, {"first.i.y[0]", 0}, {"third.x[0]", 2}, {"third.i.y[0]", 2}}));
}

// The three neurons are a.own, a.inner.x and b.own, in that order. Module a sets alpha and mu
// itself, while module d has a polarize block that gives neither.
TEST(ScopeInstantiation, ModulePolarizeValuesMarkOnlyItsOwnGroups) {
    const Lowered lowered = lowerSource(
        "population p { neurons { x: cell[1]; } }\n"
        "module m { neurons { own: cell[1]; } use population p as inner; polarize { alpha: 0.7; mu: 0.2; } "
        "}\n"
        "module d { neurons { own: cell[1]; } polarize { dim: 4; } }\n"
        "network net { use module m as a; use module d as b; }");
    const std::vector<TopologyNeuron>& neurons = lowered.topology.neurons;
    ASSERT_EQ(neurons.size(), 3U);
    EXPECT_EQ(neurons[0].alpha, 0.7);
    // The block of module m names no eta, so this is the value an omitted eta falls back to.
    EXPECT_EQ(neurons[0].eta, 0.15);
    EXPECT_EQ(neurons[0].mu, 0.2);
    EXPECT_EQ(neurons[1].alpha, 0.0);  // the population's own scope resets the values
    EXPECT_EQ(neurons[2].alpha, 0.5);  // polarize without alpha
}

// The sources are c.x at 0 to 3 and the only target is s.t at 4. Indices count from 0, so x[2] is
// neuron 2 and x[4] is just past the end. The index k is not a constant, and exp(1000) overflows a
// double to infinity. These three ports each give a warning and fall back to the whole group,
// while the port on the undeclared group "missing" gives neither a warning nor an edge.
TEST(ScopeInstantiation, ExposedPorts) {
    const Lowered lowered = lowerSource(
        "construct C { neurons { x: cell[4]; }\n"
        "  expose { x[2] -> one; x[4] -> past; x[k] -> unknown; x[exp(1000)] -> infinite; x -> all;\n"
        "           missing -> nothing; } }\n"
        "population sink { neurons { t: cell[1]; } }\n"
        "network net { use construct C as c; use population sink as s;\n"
        "  connect c.one -> s.t { } connect c.past -> s.t { } connect c.unknown -> s.t { }\n"
        "  connect c.infinite -> s.t { } connect c.all -> s.t { } connect c.nothing -> s.t { } }");
    const std::string tail = "': index mimo rozsah nebo nekonstantni";
    EXPECT_EQ(lowered.warnings, (std::vector<std::string>{"expose 'x[...]' -> 'past" + tail,
                                                          "expose 'x[...]' -> 'unknown" + tail,
                                                          "expose 'x[...]' -> 'infinite" + tail}));
    // The one valid index yields a single edge. Four whole-group ports of four edges each follow,
    // for 17 edges in all; the loop variable only counts the ports.
    Pairs expected{{2, 4}};
    for (int port = 0; port < 4; ++port) {  // past, unknown, infinite and all stand for the whole group
        expected.insert(expected.end(), {{0, 4}, {1, 4}, {2, 4}, {3, 4}});
    }
    EXPECT_EQ(edgesFrom(lowered.topology), expected);
}

// Argument values are resolved in the scope that writes the use, then bound over the construct's
// defaults. Instance a gets n = 6 and w = 0.6, b falls back to n = 4 because "level" is no
// constant, and o.inner gets n = 3 through Outer's m. A chain over n neurons has n - 1 edges, so
// the weights come in runs of 5, 3 and 2.
TEST(ScopeInstantiation, ParametersBindInnermostFirst) {
    const Lowered lowered = lowerSource(
        "construct C { parameter n: int = 4; parameter w: float = 0.5; neurons { g: cell[n]; }\n"
        "  connect g -> g { pattern: chain; weight: w; } }\n"
        "construct Outer { parameter m: int = 3; parameter w: float = 0.9; use construct C(n = m) as inner; "
        "}\n"
        "network net { use construct C(n = 6, w = 2 * 0.3) as a; use construct C(n = level) as b;\n"
        "  use construct Outer as o; }");
    EXPECT_EQ(lowered.warnings, (std::vector<std::string>{"nekonstantni argument 'n' u instance 'b'"}));
    std::vector<std::string> names = namesOf("a.g", 6);
    // Deduction from std::pair{...} turns both string literals into const char*. The two elements
    // thus have one type despite their different lengths, which the braced list in a range-for
    // needs.
    for (const auto& [group, count] : {std::pair{"b.g", 4}, std::pair{"o.inner.g", 3}}) {
        const std::vector<std::string> more = namesOf(group, count);
        names.insert(names.end(), more.begin(), more.end());
    }
    EXPECT_EQ(neuronNames(lowered.topology), names);
    std::vector<double> weights;
    // The weights are compared exactly. That works for 2 * 0.3 because doubling a binary
    // floating-point number adds no rounding, so the product equals the literal 0.6.
    for (const TopologyEdge& edge : lowered.topology.edges) {
        weights.push_back(edge.weight);
    }
    // a binds w; b keeps the default; o.inner's own default w shadows Outer's.
    EXPECT_EQ(weights, (std::vector<double>{0.6, 0.6, 0.6, 0.6, 0.6, 0.5, 0.5, 0.5, 0.5, 0.5}));
}

// The population's neurons are a at 0 and 1, b at 2 and g at 3. An unknown gate costs only the
// gate: the two edges remain with gate -1, and a warning is given. An unknown source drops the
// whole connection silently, so four edges remain out of three connections.
TEST(ScopeInstantiation, UnresolvedEndpointsAndGates) {
    const Lowered lowered = lowerSource(
        "population p { neurons { a: cell[2]; b: cell[1]; g: cell[1]; }\n"
        "  connect a -> b { gate: g.h; } connect a -> b { gate: g; } connect misspelt -> b { gate: g; } }\n"
        "network net { use population p as pop; }");
    EXPECT_EQ(lowered.warnings, (std::vector<std::string>{"gate endpoint 'g.h' nenalezen -> bez hradla"}));
    std::vector<std::int32_t> gates;
    for (const TopologyEdge& edge : lowered.topology.edges) {
        gates.push_back(lowered.topology.settingsOf(edge).gate);
    }
    EXPECT_EQ(gates, (std::vector<std::int32_t>{-1, -1, 3, 3}));
}

// The source neurons are 0 to 7 and the target neurons 8 to 11. An adapter of rank 2 adds two
// bottleneck neurons at 12 and 13, with down edges from every source neuron and up edges to every
// target neuron. The seed 42 is passed explicitly so that the random weights can be replayed
// below.
TEST(ScopeInstantiation, LowRankAdaptersAddABottleneckAfterThePatternEdges) {
    const Lowered lowered = lowerSource(
        "neuron slow { state { leak: float = 0.1; } }\nneuron fast { state { leak: float = 0.5; } }\n"
        "population p { neurons { a: slow[8]; } }\npopulation q { neurons { b: fast[4]; } }\n"
        "network net { use population p as src; use population q as dst;\n"
        "  connect src.a -> dst.b { weight: random(0.1); adapter low_rank as task { rank: 2; alpha: 3; } }\n"
        "  connect src.a -> dst.b { adapter low_rank as wide { rank: 4; } } }",
        "net", 42);
    // The rank must be smaller than both ends. Rank 4 equals the size of dst.b, so the adapter
    // "wide" is refused, but the edges of its connection are still made.
    EXPECT_EQ(lowered.warnings,
              (std::vector<std::string>{"adapter 'wide': rank musi byt mensi nez source i target"}));
    const RuntimeTopology& topology = lowered.topology;
    ASSERT_EQ(topology.neurons.size(), 14U);
    // The first connection gives 8 * 4 = 32 pattern edges and its adapter 8 * 2 + 2 * 4 = 24. The
    // second connection adds another 32 and nothing more.
    ASSERT_EQ(topology.edges.size(), 32U + 24U + 32U);
    ASSERT_EQ(topology.adapters.size(), 1U);

    const TopologyAdapter& adapter = topology.adapters[0];
    EXPECT_EQ(adapter.name, "_adapter.task");
    EXPECT_EQ(adapter.rank, 2);
    EXPECT_EQ(adapter.alpha, 3.0F);
    EXPECT_EQ(adapter.bottleneck, (std::vector<std::int32_t>{12, 13}));
    for (std::int32_t j = 0; j < 2; ++j) {
        const TopologyNeuron& bottleneck = topology.neurons[static_cast<std::size_t>(12 + j)];
        EXPECT_EQ(bottleneck.name, "_adapter.task.bottleneck[" + std::to_string(j) + "]");
        EXPECT_EQ(bottleneck.type, "_low_rank_linear");
        EXPECT_EQ(bottleneck.hidden, 1);
        EXPECT_EQ(bottleneck.unit, 1);  // the target's unit
        // 0.3 is halfway between the source leak 0.1 and the target leak 0.5. The comparison
        // allows for rounding because the value is computed.
        EXPECT_DOUBLE_EQ(bottleneck.leak, 0.3);
        EXPECT_EQ(bottleneck.gain, 8.0);
        EXPECT_EQ(bottleneck.eta, 0.15);
    }

    // The pattern's weights are drawn first, then the down-projection's.
    std::mt19937 generator(42);
    // The generator starts from the same seed as the lowering and must make the same draws in the
    // same order. One extra or missing draw would shift each weight checked after it.
    for (std::size_t e = 0; e < 32; ++e) {
        EXPECT_EQ(topology.edges[e].weight, uniformBetween(generator, -0.1, 0.1));
    }
    // The bound is about 0.866, and the 8 matches the number of source neurons.
    const double bound = std::sqrt(6.0 / 8.0);
    // Down edges are listed by source neuron and then by bottleneck neuron; up edges by bottleneck
    // neuron and then by target neuron. The order matters because the lists are compared element
    // by element.
    Pairs expected;
    for (std::int32_t i = 0; i < 8; ++i) {
        for (std::int32_t j = 0; j < 2; ++j) {
            expected.emplace_back(i, 12 + j);
        }
    }
    for (std::int32_t j = 0; j < 2; ++j) {
        for (std::int32_t i = 0; i < 4; ++i) {
            expected.emplace_back(12 + j, 8 + i);
        }
    }
    Pairs actual;
    // Edges 32 to 47 are the 16 down edges and 48 to 55 the 8 up edges.
    for (std::size_t e = 32; e < 56; ++e) {
        SCOPED_TRACE(e);
        const TopologyEdge& edge = topology.edges[e];
        actual.emplace_back(edge.source, edge.target);
        const bool down = e < 48;
        // The conditional operator evaluates only the branch it takes, so the generator advances
        // for down edges alone. Up edges start at weight 0 and use no draw.
        EXPECT_EQ(edge.weight, down ? uniformBetween(generator, -bound, bound) : 0.0);
        const EdgeSettings& settings = topology.settingsOf(edge);
        // The scale 1.5 is alpha / rank = 3 / 2. It is stored on the up edges only, so the
        // adapter's path is scaled once and not twice.
        EXPECT_EQ(settings.adapterScale, down ? 0.0F : 1.5F);
        EXPECT_EQ(settings.learningKind, 3);
        EXPECT_EQ(settings.learningRate, 0.02);
        EXPECT_EQ(topology.edgeText(settings.plasticity), "chl");
        EXPECT_EQ(topology.edgeText(settings.owner), "_adapter.task");
        EXPECT_EQ(topology.edgeText(settings.adapter), "_adapter.task");
        // The adapter records edge positions in the whole topology, so its entry 0 is edge 32.
        EXPECT_EQ(adapter.edges[e - 32], static_cast<std::int32_t>(e));
    }
    EXPECT_EQ(actual, expected);
}

// The instance prefix goes in front of the adapter's own name, giving mod._adapter.lr. The
// bottleneck is appended after the six declared neurons, which is why the checks read the last
// neuron.
TEST(ScopeInstantiation, AdaptersInsideAnInstanceTakeItsPrefix) {
    const Lowered lowered = lowerSource(
        "neuron fast { state { leak: float = 0.5; } }\nneuron slow { state { leak: float = 0.1; } }\n"
        "module m { neurons { a: fast[3]; b: slow[3]; } connect a -> b { adapter low_rank as lr { rank: 1; } "
        "} }\n"
        "network net { use module m as mod; }");
    ASSERT_EQ(lowered.topology.adapters.size(), 1U);
    EXPECT_EQ(lowered.topology.adapters[0].name, "mod._adapter.lr");
    EXPECT_EQ(lowered.topology.neurons.back().name, "mod._adapter.lr.bottleneck[0]");
    EXPECT_EQ(lowered.topology.neurons.back().leak, 0.5);  // the source leak when the target's is lower
}

// The neurons are scorer at 0 to 2, extra at 3 and 4, nested.z at 5 and 6, and part.p at 7 and 8.
// The edges are the nested controller's at 0 and 1, Part's at 2 and 3, and then the router's three
// connections of six edges each. Connecting a group of two to itself gives two edges, not four, so
// no neuron connects to itself.
TEST(ScopeInstantiation, ControllerAndConstructRecords) {
    const Lowered lowered = lowerSource(
        "controller Inner { neurons { z: cell[2]; } connect z -> z { } }\n"
        "construct Part { neurons { p: cell[2]; } connect p -> p { plasticity: stdp; } }\n"
        "controller R {\n"
        "  interface { observe context[3]; control select route[3]; control select pick[2] top 1;\n"
        "    control gate mute; control polarization tilt; }\n"
        "  neurons { scorer: cell[3]; extra: cell[2]; }\n"
        "  use controller Inner as nested;\n"
        "  use construct Part as part;\n"
        "  connect scorer -> extra { plasticity: stdp; }\n"
        "  connect scorer -> extra { }\n"
        "  connect nested.z -> scorer { plasticity: oja_rule; }\n"
        "  expose { scorer -> context; scorer -> route; extra -> pick; extra[1] -> mute; } }\n"
        "network net { use controller R as router; use construct Missing as ghost; }");
    const RuntimeTopology& topology = lowered.topology;
    ASSERT_EQ(topology.controllers.size(), 2U);  // in completion order: the nested one first
    EXPECT_EQ(topology.controllers[0].instance, "router.nested");
    EXPECT_EQ(topology.controllers[0].ownNeurons, (std::vector<std::int32_t>{5, 6}));
    EXPECT_TRUE(topology.controllers[0].ownedEdges.empty());  // its edge does not learn

    const TopologyController& router = topology.controllers[1];
    EXPECT_EQ(router.type, "R");
    EXPECT_EQ(router.instance, "router");
    // Undotted names in name order: context, extra, mute, pick, route, scorer.
    EXPECT_EQ(router.ownNeurons, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 4, 3, 4, 0, 1, 2, 0, 1, 2}));
    // The control ports route, pick and mute cover 0 to 2, 3 and 4, and 4 again. Neuron 4 is
    // listed once here, while ownNeurons above repeats a neuron for each name that reaches it.
    EXPECT_EQ(router.controlNeurons, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(router.selectGroups, (std::vector<std::vector<std::int32_t>>{{0, 1, 2}, {3, 4}}));
    // The select without "top" keeps all 3 of its entries active; pick asks for 1.
    EXPECT_EQ(router.selectActive, (std::vector<std::int32_t>{3, 1}));
    // Part's learning edges and router's own learning connections are owned by router; the nested
    // controller's edges and the plain connection do not learn.
    std::vector<std::int32_t> owned;
    // Gathers the owned edges a second way, from the owner text in each edge's settings. The
    // controller's list and the edge settings must agree.
    for (std::size_t e = 0; e < topology.edges.size(); ++e) {
        if (topology.edgeText(topology.settingsOf(topology.edges[e]).owner) == "router") {
            owned.push_back(static_cast<std::int32_t>(e));
        }
    }
    EXPECT_EQ(router.ownedEdges, owned);
    EXPECT_EQ(owned.size(), 2U + 6U + 6U);

    ASSERT_EQ(topology.constructs.size(), 2U);
    EXPECT_EQ(topology.constructs[0].instance, "router.part");
    EXPECT_EQ(topology.constructs[0].neurons, (std::vector<std::int32_t>{7, 8}));
    EXPECT_EQ(topology.constructs[0].edges, (std::vector<std::int32_t>{2, 3}));
    // A use of an undeclared construct still leaves a record, with its type name and empty lists.
    EXPECT_EQ(topology.constructs[1].type, "Missing");
    EXPECT_TRUE(topology.constructs[1].neurons.empty());
    EXPECT_TRUE(topology.constructs[1].edges.empty());
}

// What counts is whether a declaration is already open further up the nesting, not whether it was
// used before. The uses of circuit a as "one" and "two" stand side by side, so both are lowered,
// and each is cut only where construct B leads back to a. Everything above the cut is kept, and
// the warning gives the full path of the instance left out.
TEST(ScopeInstantiation, SelfUseIsCutOffWithAWarning) {
    const Lowered direct = lowerSource(
        "module m { neurons { x: cell[2]; } use module m as again; }\nnetwork net { use module m as top; }");
    EXPECT_EQ(neuronNames(direct.topology), namesOf("top.x", 2));
    EXPECT_EQ(direct.warnings,
              (std::vector<std::string>{"module 'm' pouziva sam sebe -> instance 'top.again' vynechana"}));

    const Lowered indirect = lowerSource(
        "circuit a { use construct B as b; }\nconstruct B { neurons { y: cell[1]; } use circuit a as back; "
        "}\n"
        "network net { use circuit a as one; use circuit a as two; }");
    EXPECT_EQ(neuronNames(indirect.topology), (std::vector<std::string>{"one.b.y[0]", "two.b.y[0]"}));
    EXPECT_EQ(indirect.warnings,
              (std::vector<std::string>{"circuit 'a' pouziva sam sebe -> instance 'one.b.back' vynechana",
                                        "circuit 'a' pouziva sam sebe -> instance 'two.b.back' vynechana"}));
}

// Each module mN holds one neuron and uses the next module. The network takes level 1 and m0 level
// 2, so m254 sits at level 256 and m255 is refused. That leaves m0 to m254, or 255 neurons.
// Lowering stops at the cut, so the deeper modules give no warnings of their own.
TEST(ScopeInstantiation, NestingIsBounded) {
    std::string source;
    for (int level = 0; level < 300; ++level) {
        source += "module m" + std::to_string(level) + " { neurons { x: cell[1]; } use module m" +
                  std::to_string(level + 1) + " as i; }\n";
    }
    const Lowered lowered = lowerSource(source + "network net { use module m0 as top; }");
    EXPECT_EQ(lowered.topology.neurons.size(), 255U);  // the network is the first of 256 levels
    ASSERT_EQ(lowered.warnings.size(), 1U);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the warning is a very long instance path.
    EXPECT_EQ(lowered.warnings[0].rfind(
                  "module 'm255': instance vnorene hloubeji nez 256 urovni -> instance 'top.", 0),
              0U);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
