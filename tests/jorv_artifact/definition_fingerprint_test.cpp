/*
 * Pins down, character by character, the text that stands for a lowered topology and the text that
 * stands for a set of sweep overrides, because the 64-bit fingerprints are hashes of these texts.
 * Topologies come either from source run through lowerSource or from structs filled by hand, where
 * a case sets indices, weights and tokens directly. Overrides pass through an emptiness check, a
 * validation and a rendering, and a non-empty set is joined to a base fingerprint as text and
 * hashed again.
 */
#include "jorv_artifact/definition_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv_artifact/sweep_overrides.hpp"
#include "lowered_source.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::errorOf;
using Testing::lowerSource;

// The neuron type is declared first here but rendered last in the golden text, so the order of
// sections is fixed and does not follow the source. The full connection of a two-cell group to
// itself yields just the edges 0 to 1 and 1 to 0, without self edges.
constexpr const char* kSource = R"(
neuron lif { tau_m = 10 ms; refractory 2 ms absolute; }
synapse fast { delay = 2 ms; }
field grid { axis x { size = 4; } }
lineage l { }
population p {
  neurons { a: lif[2]; }
  connect a -> a { pattern: full; weight: 0.25; synapse: fast; }
}
network net { use population p as pop; }
)";

// A field is written as its name, an equals sign, each raw token followed by a comma, its
// children, and a semicolon. The source's own "=" is a token too, so "delay = 2 ms" gives
// "delay==,2,ms,;" while "refractory 2 ms absolute" has one equals sign. In "axis=x,size==,4,;;"
// the last semicolon closes axis after its child.
TEST(DefinitionFingerprint, IsTheStableHashOfTheCanonicalText) {
    const Quelna::RuntimeTopology topology = lowerSource(kSource);
    const std::string golden =
        "N:lif:pop.a[0];N:lif:pop.a[1];"
        "E:0:1:0.250000:fast;E:1:0:0.250000:fast;"
        "synapse:fast{delay==,2,ms,;}"
        "field:grid{axis=x,size==,4,;;}"
        "lineage:l{}"
        "neuron:lif{tau_m==,10,ms,;refractory=2,ms,absolute,;}";
    EXPECT_EQ(canonicalDefinitionText(topology), golden);
    EXPECT_EQ(definitionFingerprint(topology), stableHash64(golden));
    // FNV-1a from the basis 0x14650FB0739D0383, written out for one byte.
    EXPECT_EQ(stableHash64(std::string_view("N")), (0x14650FB0739D0383ULL ^ 'N') * 0x100000001B3ULL);
}

TEST(DefinitionFingerprint, EdgesRenderSignedIndicesSixDecimalsAndAnEmptyTypeForUntypedEdges) {
    Quelna::RuntimeTopology topology;
    topology.neurons = {{.type = "a", .name = "n[0]"}, {.type = "b", .name = "n[1]"}};
    // The pushed text and settings are reached through index 1, which is why the edge with
    // .settings = 1 renders "slow" and the edges that leave settings unset render an empty type.
    topology.edgeTexts.push_back("slow");
    topology.edgeSettings.push_back({.synapse = 1});
    // Edges keep the order given here and are not sorted by source. The tiny negative weight
    // rounds to zero but keeps its sign, so it prints as "-0.000000" and differs in the hash from
    // a positive zero.
    topology.edges = {{.source = 1, .target = 0, .weight = -1.5},
                      {.source = 0, .target = 1, .weight = 1234567.0000004, .settings = 1},
                      {.source = 0, .target = 1, .weight = -0.0000004}};
    // The neuron entry is added before the route, yet the route must come out first.
    topology.neuronConfigs.push_back({"neuron", "a", {}, 3});
    topology.runtimeConstructs.push_back({"route", "r", {{"window", {"1", "ms"}, {}, 1}}, 1});
    EXPECT_EQ(canonicalDefinitionText(topology),
              "N:a:n[0];N:b:n[1];E:1:0:-1.500000:;E:0:1:1234567.000000:slow;E:0:1:-0.000000:;"
              "route:r{window=1,ms,;}neuron:a{}");

    // The widest weight %f writes: every one of the 309 integer digits.
    topology.edges = {{.source = 0, .target = 1, .weight = -std::numeric_limits<double>::max()},
                      {.source = 1, .target = 0, .weight = -INFINITY}};
    // Leaves just neurons and edges in the expected text, which ends with "-inf" for the infinite
    // weight.
    topology.runtimeConstructs.clear();
    topology.neuronConfigs.clear();
    EXPECT_EQ(canonicalDefinitionText(topology),
              "N:a:n[0];N:b:n[1];E:0:1:-1797693134862315708145274237317043567980705675258449965989174768031572607800285"
              "38760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490"
              "09038932894407586850845513394230458323690322294816580855933212334827479782620414472316873817718091929988"
              "1250404026184124858368.000000:;E:1:0:-inf:;");

    Quelna::RuntimeTopology neuronsOnly;
    neuronsOnly.neurons = topology.neurons;
    EXPECT_EQ(canonicalDefinitionText(neuronsOnly), "N:a:n[0];N:b:n[1];");
    // An empty topology has an empty text, and hashing no bytes leaves the basis unchanged.
    EXPECT_EQ(definitionFingerprint(Quelna::RuntimeTopology{}), kStableHashBasis);
}

// "delay 2 ms" and "delay = 2 ms" give the same duration but different fingerprints, because the
// tokens are hashed and not their meaning. Swapping two fields, or two declarations, changes the
// result as well.
TEST(DefinitionFingerprint, FollowsRawTokensAndOrderButNotWeightsBeyondSixDecimals) {
    const std::uint64_t base = definitionFingerprint(lowerSource("synapse s { delay = 2 ms; min_delay = 1 ms; }"));
    EXPECT_NE(definitionFingerprint(lowerSource("synapse s { delay 2 ms; min_delay = 1 ms; }")), base);
    EXPECT_NE(definitionFingerprint(lowerSource("synapse s { min_delay = 1 ms; delay = 2 ms; }")), base);
    EXPECT_NE(definitionFingerprint(lowerSource("synapse a { } synapse b { }")),
              definitionFingerprint(lowerSource("synapse b { } synapse a { }")));

    Quelna::RuntimeTopology near;
    near.neurons = {{.type = "a", .name = "x"}, {.type = "a", .name = "y"}};
    near.edges = {{.source = 0, .target = 1, .weight = 0.1234561}};
    Quelna::RuntimeTopology nearer = near;
    // Both 0.1234561 and 0.1234564 print as 0.123456 and collide, while 0.1234566 rounds to
    // 0.123457 and does not.
    nearer.edges[0].weight = 0.1234564;
    EXPECT_EQ(definitionFingerprint(near), definitionFingerprint(nearer));
    nearer.edges[0].weight = 0.1234566;
    EXPECT_NE(definitionFingerprint(near), definitionFingerprint(nearer));
}

// Recurrent types only qualify a recurrent gain, so alone they leave the base fingerprint 42 as it
// is. Setting explicit_memory to false still counts as an override, and the hashed text is then
// the decimal base, a semicolon and the override text, without the types.
TEST(SweepOverrides, EmptinessIgnoresTheRecurrentTypes) {
    SweepOverrides overrides;
    EXPECT_TRUE(overrides.isEmpty());
    overrides.recurrent_types = {"fast"};
    EXPECT_TRUE(overrides.isEmpty());
    EXPECT_NO_THROW(validateSweepParameter(overrides));
    EXPECT_EQ(fingerprintWithOverrides(42, overrides), 42u);
    overrides.explicit_memory = false;
    EXPECT_FALSE(overrides.isEmpty());
    EXPECT_EQ(fingerprintWithOverrides(42, overrides), stableHash64(std::string_view("42;explicit_memory=false;")));
}

TEST(SweepOverrides, ChecksGainsAndScalesInOrder) {
    struct Case {
        SweepOverrides overrides;
        std::string message;
    };
    const double inf = INFINITY;
    // Gains may be zero but scales must be above zero, and infinity and NaN are refused. The rows
    // with two faults fix the order: a bad delay_scale is reported before the missing recurrent
    // types, and a bad recurrent_gain before a bad stochasticity.
    const std::vector<Case> cases{
        {{.inhibitory_gain = 0.0}, "<no error>"},
        {{.stochasticity = -0.1}, "JORV sweep parameter 'stochasticity' is physically invalid"},
        {{.adaptation_gain = NAN}, "JORV sweep parameter 'adaptation_gain' is physically invalid"},
        {{.delay_scale = 0.0}, "JORV sweep parameter 'delay_scale' is physically invalid"},
        {{.membrane_time_scale = inf}, "JORV sweep parameter 'membrane_time_scale' is physically invalid"},
        {{.membrane_time_scale = 1e-300}, "<no error>"},
        {{.recurrent_gain = 0.5}, "recurrent_gain needs an explicitly marked recurrent synapse group"},
        {{.recurrent_gain = 0.5, .delay_scale = -1.0}, "JORV sweep parameter 'delay_scale' is physically invalid"},
        {{.recurrent_gain = -1.0, .stochasticity = -1.0},
         "JORV sweep parameter 'recurrent_gain' is physically invalid"},
        {{.recurrent_gain = 0.5, .recurrent_types = {"fast"}}, "<no error>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { validateSweepParameter(c.overrides); }), c.message)
            << c.message;
    }
}

// Seventeen significant digits are enough to tell any two doubles apart, hence 0.1 appears as
// 0.10000000000000001. Types are sorted so that their order in the request does not matter, but
// the duplicate "fast" is kept.
TEST(SweepOverrides, TextWritesSeventeenSignificantDigitsAndSortedTypes) {
    SweepOverrides overrides{.recurrent_gain = 0.1,
                             .inhibitory_gain = 1.5,
                             .delay_scale = 1e20,
                             .membrane_time_scale = 2.0 / 3.0,
                             .explicit_memory = true,
                             .recurrent_types = {"slow", "fast", "fast"}};
    EXPECT_EQ(sweepOverrideText(overrides),
              "recurrent_gain=0.10000000000000001;inhibitory_gain=1.5;delay_scale=1e+20;"
              "membrane_time_scale=0.66666666666666663;explicit_memory=true;"
              "recurrent_type=fast;recurrent_type=fast;recurrent_type=slow;");
    // Without a recurrent gain the types vanish from the text although the list is still filled.
    overrides.recurrent_gain.reset();
    EXPECT_EQ(sweepOverrideText(overrides),
              "inhibitory_gain=1.5;delay_scale=1e+20;membrane_time_scale=0.66666666666666663;explicit_memory=true;");
    // A value that is set to zero is written, unlike one that is not set.
    EXPECT_EQ(sweepOverrideText(SweepOverrides{.stochasticity = 0.0}), "stochasticity=0;");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
