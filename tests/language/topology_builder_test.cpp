/*
 * Checks the values a TopologyBuilder derives from expressions and declarations: folded constants,
 * neuromodulated rates, learning rates, growth settings, polarization controls and runtime
 * configuration blocks. The folding tests call the builder directly on single parsed expressions,
 * while the others lower whole sources and read the finished topology. The chemistry text is
 * shared by several tests, whose expected modulator numbers follow from its order of declaration.
 * Inputs that cannot be used mostly lead to a default value, and in a few cases to a warning, so
 * many cases here pin down the fallback rather than the normal result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "language/learning_rule.hpp"
#include "lower_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::Lowered;
using Testing::lowerSource;
using Testing::parserFor;
using Testing::parseSource;

// Dopamine is declared twice on purpose. The names get indices in order of first appearance,
// dopamine 0, serotonin 1 and acetylcholine 2, while the later level 0.7 replaces 0.2.
constexpr const char* kChemistry =
    "chemistry { dopamine: float = 0.2; serotonin: float = 0.4; }\n"
    "chemistry { dopamine: float = 0.7; acetylcholine: float = 0.1; }\n";

// Result of folding one expression: its value and whether all of it was constant.
struct Folded {
    double value = 0.0;
    // Must start as true. evaluateConstant clears the flag on a part that is not constant, and the
    // constant cases expect to find it still set.
    bool ok = true;
};

// Parses the text as a single expression and folds it. The expression is owned here and lives
// until the folding is done, since the builder receives only a raw pointer.
Folded fold(const TopologyBuilder& builder, const std::string& text) {
    const ExprPtr expression = parserFor(text).parseExpression();
    Folded folded;
    folded.value = builder.evaluateConstant(expression.get(), folded.ok);
    return folded;
}

// A value is meaningful only together with its flag: "1 + width" gives 1 with the flag cleared,
// because the unknown name counts as 0.
TEST(ConstantFolding, EvaluatesConstantsAndFlagsTheRest) {
    const Program program = parseSource(kChemistry);
    const TopologyBuilder builder(program, 0, "");
    struct Case {
        std::string text;
        double value;
        bool ok;
    };
    // Comparisons and logic give 1 or 0, so "2 >= 2 and 1 < 0 or 3 != 4" becomes (1 and 0) or 1,
    // which is 1. A known function with the wrong number of arguments is treated like an unknown
    // one: 0 and not constant. The chemistry names fold to their declared levels, so acetylcholine
    // * 10 is 0.1 * 10 = 1.
    const std::vector<Case> cases{
        {"1 / 0", 0.0, true},  // division by zero is 0 and stays constant
        {"7 / 2", 3.5, true},
        {"not 0", 1.0, true},
        {"not 3", 0.0, true},
        {"min(3, 2)", 2.0, true},
        {"max(3, 5)", 5.0, true},
        {"sqrt(4)", 2.0, true},
        {"sigmoid(0)", 0.5, true},
        {"abs(0 - 2.5)", 2.5, true},
        {"exp(0) + log(1) + tanh(0)", 1.0, true},
        {"-3 * 2 + 1", -5.0, true},
        {"2 >= 2 and 1 < 0 or 3 != 4", 1.0, true},
        {"true + false", 1.0, true},
        {"chemistry.dopamine", 0.7, true},  // the last declaration's level
        {"chemistry.acetylcholine * 10", 1.0, true},
        {"chemistry.missing", 0.0, false},
        {"width", 0.0, false},  // no parameter on the stack
        {"a.b", 0.0, false},
        {"\"text\"", 0.0, false},
        {"unknown(1)", 0.0, false},
        {"sqrt(4, 1)", 0.0, false},
        {"min(1)", 0.0, false},
        {"1 + width", 1.0, false},  // the non-constant part counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Folded folded = fold(builder, c.text);
        EXPECT_DOUBLE_EQ(folded.value, c.value);
        EXPECT_EQ(folded.ok, c.ok);
    }
    // A null expression is allowed. It gives 0 and clears the flag, so a caller cannot mistake it
    // for a written 0.
    bool ok = true;
    EXPECT_EQ(builder.evaluateConstant(nullptr, ok), 0.0);
    EXPECT_FALSE(ok);
}

// The rate has the form base + gain * level of one neuromodulator, and modulator -1 means there is
// none. For "chemistry.serotonin / 4 - 1" the division gives gain 0.25 and the subtraction base
// -1, with modulator 1.
TEST(ConstantFolding, ModulatedRatesAreLinearInOneNeuromodulator) {
    const Program program = parseSource(kChemistry);
    const TopologyBuilder builder(program, 0, "");
    struct Case {
        std::string text;
        double base;
        double gain;
        std::int32_t modulator;
    };
    // A product of two neuromodulators does not fit the linear form, so the whole rate falls back
    // to zeros and -1. Function calls do so as well: "sqrt(4)" gives base 0 here, although
    // evaluateConstant folds the same text to 2.
    const std::vector<Case> cases{
        {"0.5 * chemistry.dopamine + 0.01", 0.01, 0.5, 0},
        {"2 * chemistry.dopamine", 0.0, 2.0, 0},
        {"chemistry.serotonin / 4 - 1", -1.0, 0.25, 1},
        {"-chemistry.acetylcholine", 0.0, -1.0, 2},
        {"chemistry.dopamine * chemistry.serotonin", 0.0, 0.0, -1},
        {"1 / 0", 0.0, 0.0, -1},
        {"0.3", 0.3, 0.0, -1},
        {"chemistry.missing", 0.0, 0.0, -1},
        {"sqrt(4)", 0.0, 0.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ExprPtr expression = parserFor(c.text).parseExpression();
        const ModulatedRate rate = builder.foldModulatedRate(expression.get());
        EXPECT_DOUBLE_EQ(rate.base, c.base);
        EXPECT_DOUBLE_EQ(rate.gain, c.gain);
        EXPECT_EQ(rate.modulator, c.modulator);
    }
}

// A modulated weight is stored as its gain plus a modulator index, and the level is not multiplied
// in. The second weight is therefore 2 and not 2 * 0.7 = 1.4, and a bare neuromodulator has weight
// 1. Dopamine keeps index 0 in spite of its second declaration.
TEST(TopologyBuilder, NeuromodulatorsKeepTheirFirstIndexAndLastLevel) {
    const Lowered lowered = lowerSource(std::string(kChemistry) +
                                        "population p { neurons { a: cell[1]; b: cell[1]; }\n"
                                        "  connect a -> b { weight: chemistry.acetylcholine; }\n"
                                        "  connect b -> a { weight: 2 * chemistry.dopamine; } }\n"
                                        "network net { use population p as pop; }");
    ASSERT_EQ(lowered.topology.edges.size(), 2U);
    EXPECT_EQ(lowered.topology.settingsOf(lowered.topology.edges[0]).weightModulator, 2);
    EXPECT_EQ(lowered.topology.edges[0].weight, 1.0);
    EXPECT_EQ(lowered.topology.settingsOf(lowered.topology.edges[1]).weightModulator, 0);
    EXPECT_EQ(lowered.topology.edges[1].weight, 2.0);
}

// The order of the checks shows in names that match twice. "frozen_oja" and "state_chl" give None,
// so the words that switch learning off win over oja and chl, and "oja_chl" gives Oja, so oja wins
// over chl. A name that matches nothing is Other and still learns.
TEST(TopologyBuilder, ClassifiesLearningRulesByName) {
    const std::vector<std::pair<std::string, LearningKind>> cases{
        {"stdp", LearningKind::Other},      {"oja_like", LearningKind::Oja},
        {"chl_readout", LearningKind::Chl}, {"oja_chl", LearningKind::Oja},
        {"frozen_oja", LearningKind::None}, {"none", LearningKind::None},
        {"fixed_map", LearningKind::None},  {"state_chl", LearningKind::None},
        {"derived", LearningKind::None},    {"Frozen", LearningKind::Other},  // case-sensitive
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(classifyLearningRule(name), kind) << name;
    }
}

// The rate is the constant factor in the first assignment to weight, found even when it stands in
// a later "when" block behind assignments to other variables. For reward_stdp that gives 0.01 with
// dopamine as modulator, and the later "weight = 9" has no effect. Each group has one cell, so
// each connection makes one edge and the edge index equals the connection's position.
TEST(TopologyBuilder, CollectsLearningRatesFromTheFirstWeightAssignment) {
    const std::string source =
        std::string(kChemistry) +
        "plasticity reward_stdp { when pre { trace = 1; }\n"
        "  when post { weight += 0.01 * pre * post * chemistry.dopamine; weight = 9; } }\n"
        "plasticity slow_decay { when pre { weight -= 0.005 * pre; } }\n"
        "plasticity stdp_frozen { when pre { weight = weight - 0.002 * chemistry.serotonin; } }\n"
        "plasticity oja_like { when pre { weight = 0.3; } }\n"
        "plasticity bare_rule { when pre { trace = 2; } }\n"
        "plasticity divided { when pre { weight += 0.5 / post; } }\n"
        "population p { neurons { a: cell[1]; b: cell[1]; }\n"
        "  connect a -> b { plasticity: reward_stdp; }\n"
        "  connect a -> b { plasticity: slow_decay; }\n"
        "  connect a -> b { plasticity: stdp_frozen; }\n"
        "  connect a -> b { plasticity: oja_like; }\n"
        "  connect a -> b { plasticity: bare_rule; }\n"
        "  connect a -> b { plasticity: divided; }\n"
        "  connect a -> b { plasticity: undeclared_chl; }\n"
        "  connect a -> b { } }\n"
        "network net { use population p as pop; }";
    const Lowered lowered = lowerSource(source);
    // Kinds appear as numbers: 0 for None, 1 for Other, 2 for Oja and 3 for Chl.
    struct Expected {
        std::int32_t kind;
        double rate;
        std::int32_t modulator;
    };
    // The sign is dropped, so "weight -= 0.005 * pre" gives 0.005. The stdp_frozen rule keeps its
    // rate of 0.002 although its kind is 0. A rule that never assigns weight, or is not declared
    // at all, gets 0.02, while a connection without a rule gets 0. Dividing by post hides the 0.5,
    // which leaves a factor of 1.
    const std::vector<Expected> expected{
        {1, 0.01, 0},  {1, 0.005, -1}, {0, 0.002, 1},
        {2, 0.3, -1},  {1, 0.02, -1},  {1, 1.0, -1},  // a division stops the factor walk
        {3, 0.02, -1}, {0, 0.0, -1},
    };
    ASSERT_EQ(lowered.topology.edges.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const EdgeSettings& settings = lowered.topology.settingsOf(lowered.topology.edges[i]);
        EXPECT_EQ(settings.learningKind, expected[i].kind);
        EXPECT_DOUBLE_EQ(settings.learningRate, expected[i].rate);
        EXPECT_EQ(settings.learningModulator, expected[i].modulator);
    }
}

// A network without a growth block still carries filled-in settings, with growth switched off.
TEST(TopologyBuilder, GrowthDefaultsReadBackAtTheirFloatWidths) {
    const GrowthConfig growth = lowerSource("network net { }").topology.growth;
    // The two widths are fixed at compile time because they change the stored values: thresholds
    // are float, the rate terms double.
    static_assert(std::is_same_v<decltype(growth.pruneThreshold), float>);
    static_assert(std::is_same_v<decltype(growth.growRate.base), double>);
    EXPECT_FALSE(growth.enabled);
    EXPECT_EQ(growth.pruneThreshold, 0.01F);
    // Widening 0.01F to double does not give the double 0.01, so code that compares this field
    // must use the float literal.
    EXPECT_NE(static_cast<double>(growth.pruneThreshold), 0.01);  // not the 64-bit value
    EXPECT_EQ(growth.growThreshold, 0.3F);
    EXPECT_EQ(growth.growWeight, 0.05F);
    EXPECT_EQ(growth.growRate.base, 0.02);
    EXPECT_EQ(growth.growRate.modulator, -1);
    EXPECT_EQ(growth.pruneRate.base, 0.0);
    EXPECT_EQ(growth.maxSynapses, 0);
}

// Limits are taken only from conditions of the expected form; otherwise the default stays. Merely
// having a block turns growth on, even when none of its limits can be used.
TEST(TopologyBuilder, ReadsTheFirstGrowthBlock) {
    struct Case {
        std::string block;
        float pruneThreshold;
        float growThreshold;
    };
    // The grow limit is stored as a square root: 0.25 becomes 0.5, and the negative -4 becomes 0.
    // The prune limit is stored as written. It stays at the default 0.01 when "limit" is no
    // constant or when the comparison points the other way, as in "w > 0.5". In the last case 0.3
    // is both the root of 0.09 and the default.
    const std::vector<Case> cases{
        {"prune when w < 0.001; grow when c > 0.25;", 0.001F, 0.5F},
        {"prune when w <= limit; grow when c > -4;", 0.01F, 0.0F},
        {"prune when w > 0.5; grow when c >= 0.09;", 0.01F, 0.3F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        const GrowthConfig growth = lowerSource("network net { growth { " + c.block + " } }").topology.growth;
        EXPECT_TRUE(growth.enabled);
        EXPECT_EQ(growth.pruneThreshold, c.pruneThreshold);
        EXPECT_EQ(growth.growThreshold, c.growThreshold);
    }

    // Only the first growth block counts, so the 0.9 and the 4 of the second must not show up. The
    // rates use the same linear form as above: "2 * chemistry.dopamine" has base 0, gain 2 and
    // modulator 0.
    const GrowthConfig growth =
        lowerSource(std::string(kChemistry) +
                    "network net { growth { grow weight: 0.2; grow rate: 2 * chemistry.dopamine;\n"
                    "  prune rate: 0.5 * chemistry.serotonin + 0.01; adjacent layers only; protect sensory;\n"
                    "  max_synapses 8192; }\n"
                    "  growth { grow weight: 0.9; max_synapses 4; } }")
            .topology.growth;
    EXPECT_EQ(growth.growWeight, 0.2F);
    EXPECT_EQ(growth.growRate.base, 0.0);
    EXPECT_EQ(growth.growRate.gain, 2.0);
    EXPECT_EQ(growth.growRate.modulator, 0);
    EXPECT_DOUBLE_EQ(growth.pruneRate.base, 0.01);
    EXPECT_DOUBLE_EQ(growth.pruneRate.gain, 0.5);
    EXPECT_EQ(growth.pruneRate.modulator, 1);
    EXPECT_TRUE(growth.adjacentLayersOnly);
    EXPECT_TRUE(growth.sensoryProtected);
    EXPECT_EQ(growth.maxSynapses, 8192);
}

// Each instance of m has 4 + 2 + 3 = 9 neurons, with s at offsets 4 and 5. The accepted control
// reads a.s, neurons 4 and 5, and acts on b.x, which lies in unit 1. Source and target may thus be
// in different units; only the target must lie within one.
TEST(TopologyBuilder, PolarizationControls) {
    const std::string scopes =
        "module m { neurons { x: cell[4]; s: cell[2]; w: cell[3]; } }\n"
        "network net { use module m as a; use module m as b;\n";
    const Lowered accepted = lowerSource(scopes + "control polarization of b.x with a.s by 0.25; }");
    ASSERT_EQ(accepted.topology.polarizationControls.size(), 1U);
    const PolarizationControl& control = accepted.topology.polarizationControls[0];
    EXPECT_EQ(control.unit, 1U);
    EXPECT_EQ(control.sourceFirst, 4);
    EXPECT_EQ(control.sourceSecond, 5);
    EXPECT_EQ(control.amount, 0.25F);
    EXPECT_TRUE(accepted.warnings.empty());

    const std::string notFound = "polarization control: target nenalezen nebo source nema sirku 2";
    const std::string outOfRange =
        "polarization control: target musi byt v jedne jednotce a by v rozsahu 0..1";
    // The first two controls fail on their ends: a.w has three neurons instead of two, and
    // a.missing does not exist. The other three have valid ends but no usable amount: 1.5 is too
    // large, "level" is not constant, and the root of -1 is not a number between 0 and 1. Each
    // refused control gives one warning and no record.
    const Lowered refused = lowerSource(scopes +
                                        "control polarization of a.x with a.w by 0.5;\n"
                                        "control polarization of a.missing with a.s by 0.5;\n"
                                        "control polarization of a.x with a.s by 1.5;\n"
                                        "control polarization of a.x with a.s by level;\n"
                                        "control polarization of a.x with a.s by sqrt(0 - 1); }");
    EXPECT_TRUE(refused.topology.polarizationControls.empty());
    EXPECT_EQ(refused.warnings,
              (std::vector<std::string>{notFound, notFound, outOfRange, outOfRange, outOfRange}));
}

// A declaration is carried over only if it has runtime fields. "plain" holds just its state and
// "quiet" just a "when" block, so neither appears. Neuron blocks go to neuronConfigs and the other
// two kinds to runtimeConstructs, where keeper comes before pair_stdp although it is declared
// later.
TEST(TopologyBuilder, CarriesRuntimeBlocksOverAsConfigurationTrees) {
    const std::string source =
        "neuron plain { state { v: float = 0.0; } }\n"
        "neuron tuned { state { v: float = 0.0; }\n  tau_m 20 ms;\n  threshold 1.0; }\n"
        "plasticity quiet { when pre { weight += 0.1; } }\n"
        "plasticity pair_stdp {\n  rule stdp;\n  a_plus 0.005; }\n"
        "homeostasis keeper { target_rate 5;\n outer { middle {\n inner 1 2; } } }\n"
        "network net { }";
    // The blocks belong to the program and not to a network, so the result must be the same when
    // the requested network does not exist.
    for (const std::string network : {"net", "absent"}) {
        SCOPED_TRACE(network);
        const Lowered lowered = lowerSource(source, network);
        const RuntimeTopology& topology = lowered.topology;
        ASSERT_EQ(topology.runtimeConstructs.size(), 2U);
        const RuntimeConfigBlock& keeper = topology.runtimeConstructs[0];
        EXPECT_EQ(keeper.kind, "homeostasis");
        EXPECT_EQ(keeper.name, "keeper");
        EXPECT_EQ(keeper.line, 9);
        ASSERT_EQ(keeper.fields.size(), 2U);
        EXPECT_EQ(keeper.fields[0].values, (std::vector<std::string>{"5"}));
        // Follows outer, middle and inner down the tree. A missing level makes at(0) throw, which
        // fails the test instead of reading past the end.
        const RuntimeConfigField& inner = keeper.fields[1].children.at(0).children.at(0);
        EXPECT_EQ(keeper.fields[1].line, 10);
        EXPECT_EQ(inner.name, "inner");
        EXPECT_EQ(inner.values, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(inner.line, 11);

        const RuntimeConfigBlock& plasticity = topology.runtimeConstructs[1];
        EXPECT_EQ(plasticity.kind, "plasticity");
        EXPECT_EQ(plasticity.name, "pair_stdp");
        EXPECT_EQ(plasticity.line, 7);
        ASSERT_EQ(topology.neuronConfigs.size(), 1U);
        EXPECT_EQ(topology.neuronConfigs[0].kind, "neuron");
        EXPECT_EQ(topology.neuronConfigs[0].name, "tuned");
        EXPECT_EQ(topology.neuronConfigs[0].line, 3);
        // The state block is not counted; the two fields are tau_m and threshold.
        EXPECT_EQ(topology.neuronConfigs[0].fields.size(), 2U);
    }
}

// The source does declare a network with a module and a growth block, so empty lists here show
// that no other network is lowered in place of the requested one. The unknown name gives no
// warning, so a caller has to recognise this case by the empty topology.
TEST(TopologyBuilder, AnUnknownNetworkGivesOnlyTheConfigurationBlocks) {
    const Lowered lowered = lowerSource(
        "module m { neurons { x: cell[4]; } }\nnetwork net { use module m as a; growth { max_synapses 5; } "
        "}\n"
        "homeostasis keeper { target_rate 5; }",
        "elsewhere");
    const RuntimeTopology& topology = lowered.topology;
    EXPECT_TRUE(topology.neurons.empty());
    EXPECT_TRUE(topology.edges.empty());
    EXPECT_TRUE(topology.controllers.empty());
    EXPECT_TRUE(topology.constructs.empty());
    EXPECT_TRUE(topology.adapters.empty());
    EXPECT_TRUE(topology.polarizationControls.empty());
    EXPECT_EQ(topology.unitCount, 0U);
    EXPECT_FALSE(topology.growth.enabled);
    EXPECT_EQ(topology.runtimeConstructs.size(), 1U);
    EXPECT_TRUE(lowered.warnings.empty());
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
