/*
 * Pins the exact error text, and the lowered values, that small circuit-language sources give when
 * they are lowered to a JORV network and built into a runtime. A test either hands a table of
 * sources and expected messages to expectMessages, which takes each one down to
 * buildArtifactRuntime, or calls lowerDefinition itself and reads fields of the result. Many
 * sources are a few declarations put in front of one shared nine-neuron network, so a row shows
 * just what it varies. Rows holding two faults at once fix which stage speaks first, so moving a
 * check or rewording a message breaks them. Tests share constants only and can run in any order.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/modality_lowering.hpp"
#include "jorv_artifact/neuron_lowering.hpp"
#include "lowered_source.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::errorOf;
using Testing::lowerSource;

// Model time units in one millisecond. The networks below write an edge delay as the bare number
// 1000000, which has to stay equal to this for the 1 ms expectations to hold.
constexpr std::int64_t kMs = 1'000'000;

// Nine neurons: pop.a 0-2, pop.b 3-5, pop.c 6-8, and an untyped 1 ms edge a[i] -> b[i].
constexpr const char* kNetwork = R"(
population p {
  neurons { a: lif[3]; b: lif[3]; c: lif[3]; }
  connect a -> b { pattern: one_to_one; weight: 0.5; delay: 1000000; }
}
network net { use population p as pop; }
)";

// The same neurons with one edge of synapse type `fast`.
std::string typedNetwork(const char* type = "fast") {
    // The synapse type is named here but not declared, so a caller has to prepend a matching
    // "synapse" declaration. Without one the source fails as an unknown type, which some rows use
    // on purpose by passing "missing".
    return std::string("population p { neurons { a: lif[3]; b: lif[3]; c: lif[3]; } connect a -> b { pattern: "
                       "one_to_one; weight: 0.5; delay: 1000000; synapse: ") +
           type + "; } } network net { use population p as pop; }";
}

struct Case {
    std::string source;
    // The whole exception text, compared for equality, or "<no error>" where the source must
    // build.
    std::string message;
};

// Lowers and builds the whole runtime, so the checks of every stage, the runtime's included, are seen.
std::string buildError(const std::string& source) {
    // Parsing happens inside the lambda too, so an exception from the lexer, parser or topology
    // builder would come back as text and show up as a mismatch instead of ending the test.
    return errorOf<std::exception>([&] { buildArtifactRuntime(lowerSource(source), 1, 100 * kMs, {}, nullptr); });
}

void expectMessages(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A non-fatal check, so one wrong row does not hide those after it. The source is streamed
        // because every row fails at this same place and could not be told apart otherwise.
        EXPECT_EQ(buildError(c.source), c.message) << c.source;
    }
}

// The declarations go first, with the network after them. kNetwork starts with a newline, so no
// separator is needed between the two.
std::string withNetwork(const std::string& declarations) {
    return declarations + kNetwork;
}

// A row with two faults places them in source order opposite to the stage order wherever it can,
// as with the modality written before outcome_eligibility. The expected message then shows that
// the stage decides which fault is reported, not the position in the text.
TEST(LoweringPipeline, StagesFailInTheirOrder) {
    // A source without neuron declarations may use lif freely, but once some neuron type is
    // declared, here "other", lif has to be declared as well. That is how the rows with "neuron
    // other" plant a neuron fault without touching the network. The graph fault is planted by
    // leaving the delay off an edge.
    expectMessages({
        {"", "JORV topology has no neurons"},
        // the declaration check comes before every stage
        {withNetwork("neuron other { tau_m = 1 ms; } synapse s { weight = 1; }"), "unknown JORV field 'weight' in synapse s"},
        // neurons, then synapses, then learning
        {"neuron other { tau_m = 1 ms; } " + typedNetwork("missing"), "unknown JORV neuron type 'lif'"},
        {"outcome_eligibility o { outcomes = pop.a; } " + typedNetwork("missing"),
         "unknown JORV synapse type 'missing'"},
        // learning, then modalities, then fields, then oscillators
        {withNetwork("modality m { target = nowhere; } outcome_eligibility o { outcomes = pop.a; }"),
         "outcome_eligibility requires declared local plasticity"},
        {withNetwork("field f { neighborhood = grid; } modality m { target = nowhere; }"),
         "modality 'm' has no local target 'nowhere'"},
        {withNetwork("phase_modulation pm { oscillator = x; } field f { neighborhood = grid; }"),
         "field neighborhood must be grid4, explicit or none"},
        // inside the oscillation stage: modulations, couplings, prediction, actuators
        {withNetwork("oscillator o { coupling { target = x; } } phase_modulation pm { oscillator = y; }"),
         "unknown oscillator 'y'"},
        {withNetwork("prediction p { plasticity_mode = x; } oscillator o { coupling { target = x; } }"),
         "unknown coupled oscillator 'x'"},
        {withNetwork("actuator a { } prediction p { plasticity_mode = x; }"),
         "prediction plasticity_mode must be surprise_gain, signed_credit, or signed_error_gate"},
        // actuators before the graph, the graph before workspaces, workspaces before observers
        {"actuator a { } population p { neurons { a: lif[2]; } connect a -> a { pattern: full; weight: 1; } } "
         "network net { use population p as pop; }",
         "actuator 'a' has an unresolved population"},
        {"workspace w { } population p { neurons { a: lif[2]; } connect a -> a { pattern: full; weight: 1; } } "
         "network net { use population p as pop; }",
         "synapse delay must be >= network min_delay and > 0"},
        {withNetwork("workspace_observer o { } workspace w { }"),
         "workspace needs at least two coalitions and one broadcast target"},
        // the runtime's own checks, then the learning gate once the runtime exists
        {withNetwork("workspace_observer o { }"),
         "workspace_observer needs a name, positive step <= window and positive ignition_rate"},
        {withNetwork("learning_gate g { }"), "learning_gate requires declared plasticity"},
        {withNetwork("plasticity p { rule = stdp; } learning_gate g { }"), "<no error>"},
    });
}

// Lowers without building a runtime. The unknown field has to win over the bad override, so that a
// faulty source reports the same message whatever sweep is applied to it.
TEST(LoweringPipeline, SweepOverridesAreCheckedAfterTheDeclarations) {
    const Quelna::RuntimeTopology bad = lowerSource(withNetwork("synapse s { weight = 1; }"));
    const Quelna::RuntimeTopology good = lowerSource(kNetwork);
    const SweepOverrides invalid{.delay_scale = 0.0};
    // Takes a finished topology, so one parsed source can be lowered repeatedly with different
    // overrides and parsing stays outside the measured error.
    const auto lower = [](const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides) {
        return errorOf<std::exception>([&] { lowerDefinition(topology, overrides); });
    };
    EXPECT_EQ(lower(bad, invalid), "unknown JORV field 'weight' in synapse s");
    EXPECT_EQ(lower(good, invalid), "JORV sweep parameter 'delay_scale' is physically invalid");
    // 1e300 is finite and positive, so it passes the validity check that stops 0.0 and fails only
    // when a duration is scaled: 1'000'000 units times 1e300 is 1e306, far more than a 64-bit
    // integer can hold.
    EXPECT_EQ(lower(good, {.delay_scale = 1e300}), "JORV sweep override scales a duration beyond the model-time range");
    const SweepOverrides a{.stochasticity = 0.5};
    const SweepOverrides b{.stochasticity = 0.5};
    // Two separately built but equal overrides must give one fingerprint. Anything that differs
    // between runs, such as an address, must therefore stay out of it.
    EXPECT_EQ(lowerDefinition(good, a).definitionFingerprint, lowerDefinition(good, b).definitionFingerprint);
}

// Pairs refused values with nearby accepted ones, so the table also records which fields have no
// range check: negative hazard, threshold and stochastic_scale build, while negative hazard_beta
// does not.
TEST(NeuronAndSynapseLowering, DeclarationsAndTheFaultEachReports) {
    // For the minimum delay, 3 ms is refused because it exceeds both the type's 2 ms and the
    // edge's 1 ms, 0 ms is refused because the minimum itself must be positive, and 1 ms builds.
    // The message speaks of delay_scale even though these rows set no override.
    expectMessages({
        {"population p { neurons { a: lif[2]; } } network net { use population p as pop; }",
         "JORV topology needs at least one delayed synapse"},
        {withNetwork("neuron lif { adaptation_increment = -1; }"),
         "JORV adaptation_increment must be finite and non-negative"},
        {withNetwork("neuron lif { coincidence_gain = inf; }"), "JORV coincidence_gain must be finite"},
        {withNetwork("neuron lif { adaptation_clearance = -0.5; }"),
         "JORV adaptation_clearance must be finite and non-negative"},
        {withNetwork("neuron lif { clearance_modulator { pulse = -1; } }"),
         "JORV clearance pulse must be finite and non-negative"},
        {withNetwork("neuron lif { clearance_modulator { accumulation = sum; } }"),
         "JORV clearance accumulation must be max, additive or saturating"},
        {withNetwork("neuron lif { clearance_modulator { accumulation = saturating; tau = 1 ms; } }"), "<no error>"},
        {withNetwork("neuron lif { hazard_beta = -1; }"), "JORV hazard_beta must be finite and non-negative"},
        {withNetwork("neuron lif { hazard = -1; threshold = -2; stochastic_scale = -3; }"), "<no error>"},
        {"synapse fast { delay = 2 ms; min_delay = 3 ms; } " + typedNetwork(),
         "delay_scale violates the declared positive minimum delay"},
        {"synapse fast { min_delay = 0 ms; } " + typedNetwork(),
         "delay_scale violates the declared positive minimum delay"},
        {"synapse fast { min_delay = 1 ms; } " + typedNetwork(), "<no error>"},
        {typedNetwork(), "unknown JORV synapse type 'fast'"},
    });
}

TEST(NeuronAndSynapseLowering, FieldSpellingsAndPolarity) {
    // Reads neuron 0, which is pop.a[0]. All nine neurons are of type lif, so the fields given
    // here reach it.
    const auto neuronOf = [](const std::string& fields) {
        const LoweredNetwork lowered = lowerDefinition(lowerSource(withNetwork("neuron lif { " + fields + " }")), {});
        return NeuronModel{lowered.neurons[0], lowered.firings[0]};
    };
    // The word "relative" counts only in front of the duration. Written after it, as in "1 ms
    // relative", it leaves the period absolute, just as "1 ms absolute" does.
    EXPECT_EQ(neuronOf("refractory = relative 1 ms;").neuron.absolute_refractory, 0);
    EXPECT_EQ(neuronOf("refractory = relative 1 ms;").neuron.refractory, 1 * kMs);
    EXPECT_EQ(neuronOf("refractory = 1 ms absolute;").neuron.absolute_refractory, 1);
    EXPECT_EQ(neuronOf("refractory = 1 ms relative;").neuron.absolute_refractory, 1);
    // A word other than true, here "yes", is accepted without an error and leaves the flag at 0.
    EXPECT_EQ(neuronOf("explicit_memory = yes;").neuron.explicit_memory, 0);
    EXPECT_EQ(neuronOf("explicit_memory = true;").neuron.explicit_memory, 1);
    // A zero stochastic scale is what selects deterministic firing. With the field left out the
    // neuron stays stochastic.
    EXPECT_EQ(neuronOf("stochastic_scale = 0;").firing.deterministic, 1);
    EXPECT_EQ(neuronOf("").firing.deterministic, 0);

    // a typed edge ignores its weight's sign; two minimum delays give the smaller; families in name order
    const LoweredNetwork lowered = lowerDefinition(lowerSource(R"(
synapse zeta { delay = 3 ms; min_delay = 2 ms; }
synapse alpha { delay = 1 ms; }
population p {
  neurons { a: lif[1]; b: lif[1]; }
  connect a -> b { pattern: full; weight: -0.5; synapse: zeta; }
  connect b -> a { pattern: full; weight: 0.5; synapse: alpha; }
}
network net { use population p as pop; }
)"),
                                                   {});
    // Edge 0 is a -> b of type zeta, written with weight -0.5. It comes out excitatory with
    // magnitude 0.5, since the sign does not decide the polarity of a typed edge.
    EXPECT_FALSE(lowered.graph.synapse(0).inhibitory);
    EXPECT_EQ(lowered.graph.synapse(0).weight, 0.5f);
    // zeta declares a minimum of 2 ms, while alpha has only its 1 ms delay, so the network minimum
    // is 1 ms.
    EXPECT_EQ(lowered.graph.dMin(), 1 * kMs);
    // Fatal on purpose, because the lines below index both groups.
    ASSERT_EQ(lowered.graph.edgeGroups().size(), 2u);
    EXPECT_EQ(lowered.graph.edgeGroups()[0].name, "alpha");
    // Edge ids follow the connect statements, not the group order: alpha is the first group by
    // name, yet its member is edge 1 because its connect comes second.
    EXPECT_EQ(lowered.graph.edgeGroups()[0].members, (std::vector<Jorv::EdgeId>{1}));
    EXPECT_EQ(lowered.graph.edgeGroups()[1].name, "zeta");
}

// Homeostasis alone counts as local plasticity, both for outcome_eligibility and for
// learning_gate. A gate needs it even when declared with enabled = false.
TEST(LearningLowering, DeclarationsAndTheFaultEachReports) {
    // tau may equal the horizon, as the 9 ms and 9 ms row shows. Giving only one of the two checks
    // it against the default of the other: a 30 ms horizon alone is refused, a 50 ms tau alone is
    // accepted. An empty features entry is an error, unlike a recorder that leaves features out.
    expectMessages({
        {withNetwork("outcome_eligibility o { outcomes = pop.a; }"),
         "outcome_eligibility requires declared local plasticity"},
        {withNetwork("homeostasis h { } outcome_eligibility o { horizon = 30 ms; outcomes = pop.a; }"),
         "outcome_eligibility needs positive tau <= horizon"},
        {withNetwork("homeostasis h { } outcome_eligibility o { tau = 0 ms; outcomes = pop.a; }"),
         "outcome_eligibility needs positive tau <= horizon"},
        {withNetwork("homeostasis h { } outcome_eligibility o { tau = 50 ms; outcomes = pop.a; }"), "<no error>"},
        {withNetwork("plasticity p { rule = stdp; } outcome_eligibility o { tau = 9 ms; horizon = 9 ms; outcomes = pop.a; }"),
         "<no error>"},
        {withNetwork("plasticity p { rule = stdp; } outcome_eligibility o { outcomes = nowhere; }"),
         "outcome_eligibility outcomes population is unresolved"},
        {withNetwork("plasticity p { rule = stdp; } outcome_eligibility o { outcomes = pop.a; attribution = random; }"),
         "outcome_eligibility attribution must be causal_lineage or all_pending"},
        {withNetwork("plasticity p { a_plus = -1; }"), "plasticity amplitudes must be non-negative"},
        {withNetwork("recorder r { features; }"), "JORV recorder features must not be empty"},
        {withNetwork("recorder r { features { } }"), "JORV recorder features must not be empty"},
        {withNetwork("recorder r { features { colour; } }"), "unknown JORV recorder feature 'colour'"},
        {withNetwork("learning_gate g { enabled = false; }"), "learning_gate requires declared plasticity"},
        {withNetwork("homeostasis h { } learning_gate g { enabled = false; }"), "<no error>"},
    });
}

TEST(LearningLowering, SettingsOfEachDeclaration) {
    // Stops at lowerDefinition, since the settings read from its result need no runtime.
    const auto lowered = [](const std::string& declarations) {
        return lowerDefinition(lowerSource(withNetwork(declarations)), {});
    };
    const LoweredNetwork homeostasis = lowered("homeostasis h { cap = 3; }");
    ASSERT_TRUE(homeostasis.plasticity.has_value());
    // Homeostasis creates the plasticity settings even without a plasticity declaration, so both
    // rules have to be none or weights would start to follow a rule nobody declared.
    EXPECT_EQ(homeostasis.plasticity->excitatory.kind, Jorv::PlasticityRuleKind::none);
    EXPECT_EQ(homeostasis.plasticity->inhibitory.kind, Jorv::PlasticityRuleKind::none);
    EXPECT_TRUE(homeostasis.plasticity->homeostasis.enabled);
    EXPECT_EQ(homeostasis.plasticity->homeostasis.cap, 3.0);

    const LoweredNetwork plasticity = lowered("plasticity p { rule = stdp; }");
    // The source word stdp selects the pair rule. The amplitudes and the 20 ms trace time below
    // are defaults, as the declaration gives no other field.
    EXPECT_EQ(plasticity.plasticity->excitatory.kind, Jorv::PlasticityRuleKind::pair);
    EXPECT_EQ(plasticity.plasticity->excitatory.aPlus, 0.01);
    EXPECT_EQ(plasticity.plasticity->inhibitory.aMinus, 0.012);
    EXPECT_EQ(plasticity.plasticity->traces.tauPost, 20 * kMs);
    EXPECT_FALSE(plasticity.plasticity->homeostasis.enabled);
    EXPECT_FALSE(plasticity.recorder.has_value());

    // Leaving features out gives one default feature, with code 0.
    EXPECT_EQ(lowered("recorder r { }").recorder->features, (std::vector<std::uint8_t>{0}));
    // Both names lower to code 0, and both entries are kept. The list follows the declaration and
    // is not reduced to distinct codes.
    EXPECT_EQ(lowered("recorder r { features { membrane_potential; activation; } }").recorder->features,
              (std::vector<std::uint8_t>{0, 0}));

    const auto gateOf = [](const std::string& enabled) {
        // The gate state is read from the learning control of a built runtime, so this helper has
        // to go further than lowerDefinition. The plasticity declaration is there because a gate
        // without one is refused.
        const auto artifact = buildArtifactRuntime(
            lowerSource(withNetwork("plasticity p { rule = stdp; } learning_gate g { enabled = " + enabled + "; }")), 1,
            100 * kMs, {}, nullptr);
        return artifact->runtime->learningControl()->gateEnabled();
    };
    EXPECT_FALSE(gateOf("false"));
    // The word "off" does not close the gate. It leaves it enabled without an error, as "true"
    // does, while "false" disables it.
    EXPECT_TRUE(gateOf("off"));
    EXPECT_TRUE(gateOf("true"));
}

// A field over pop.a (three elements) bound to the channel m, with `extra` fields after the axis.
std::string fieldSource(const std::string& axis, const std::string& extra,
                        const std::string& binding = "channel = m; population = pop.a; count = 3;") {
    // Two modalities are declared so that a binding can name a real channel and a real population
    // that do not belong together, such as m with pop.b. The provenance is filled in so that a row
    // fails only for the part it varies.
    return withNetwork("modality m { target = pop.a; } modality n { target = pop.b; } field f { axis x { " + axis +
                       " } " + extra + " binding { " + binding +
                       " } provenance { source = s; transform = t; version = v; } }");
}

// Only the pairing, the width and the ranges change from row to row. The base axis has three
// elements, matching the three neurons of pop.a and the default count of 3.
TEST(FieldLowering, DeclarationsAndTheFaultEachReports) {
    const std::string axis = "unit = mm; size = 3; topology = ordered;";
    // Explicit edges may join elements that are not adjacent, so 0 and 2 is fine, but 3 is outside
    // elements 0 to 2. The size 1.8446744073709552e19 is 2^64, one more than an unsigned 64-bit
    // integer can hold, so it must be caught before conversion. A validity interval from 2 ms to 2
    // ms counts as empty. No neighborhood is assumed when the field is left out.
    expectMessages({
        {withNetwork("modality m { target = pop.zz; }"), "modality 'm' has no local target 'pop.zz'"},
        {withNetwork("modality m { }"), "modality 'm' has no local target ''"},
        {fieldSource(axis, "neighborhood = grid4;"), "<no error>"},
        {fieldSource(axis, "neighborhood = none;"), "<no error>"},
        {withNetwork("field f { axis { size = 1; } }"), "field axis needs a name"},
        {fieldSource("size = 0; topology = ordered;", ""), "field axis size must be a positive integer"},
        {fieldSource("size = 2.5; topology = ordered;", ""), "field axis size must be a positive integer"},
        {fieldSource("size = inf; topology = ordered;", ""), "field axis size must be a positive integer"},
        {fieldSource("size = 1.8446744073709552e19; topology = ordered;", ""),
         "field axis size must be a positive integer"},
        {fieldSource("size = 3;", ""), "field axis topology must be point, ordered or categorical"},
        {fieldSource(axis, ""), "field neighborhood must be grid4, explicit or none"},
        {fieldSource(axis, "neighborhood = grid4; neighbor { first = 0; second = 1; }"),
         "field neighbor edges require neighborhood explicit"},
        {fieldSource(axis, "neighborhood = explicit; neighbor { first = 0; second = 2; }"), "<no error>"},
        {fieldSource(axis, "neighborhood = explicit; neighbor { first = 0; second = 3; }"),
         "field neighborhood edge is invalid"},
        {fieldSource(axis, "neighborhood = none;", "channel = m; population = pop.a; count = 2;"),
         "field binding population width does not match element count"},
        {fieldSource(axis, "neighborhood = none;", "channel = m; population = pop.b; count = 3;"),
         "field binding does not match a declared modality channel and population"},
        {fieldSource(axis, "neighborhood = none;", "channel = k; population = pop.a; count = 3;"),
         "field binding does not match a declared modality channel and population"},
        {fieldSource(axis, "neighborhood = none; history = 1 ms; valid_from = 2 ms; valid_until = 2 ms;"),
         "field validity interval is empty"},
        // a grid no binding could ever cover is refused before its edges are enumerated
        {fieldSource("unit = mm; size = 1000000000000000; topology = ordered;", "neighborhood = grid4;"),
         "population bindings do not cover the field"},
    });
}

// Expects an exact list, so the order of the edges and the direction of each pair are part of the
// contract, not just the set of neighbours.
TEST(FieldLowering, Grid4NeighboursFollowTheOrderedAxes) {
    using Runtime::AxisTopology;
    using Runtime::FieldNeighbor;
    using Runtime::TransductionAxis;
    const auto ordered = [](std::uint64_t size, bool periodic = false) {
        return TransductionAxis{"a", "u", size, AxisTopology::Ordered, periodic};
    };
    EXPECT_EQ(gridNeighbors({ordered(4)}), (std::vector<FieldNeighbor>{{0, 1}, {1, 2}, {2, 3}}));
    // The wrap-around edge comes last and runs from the last element to the first, 3 to 0.
    EXPECT_EQ(gridNeighbors({ordered(4, true)}), (std::vector<FieldNeighbor>{{0, 1}, {1, 2}, {2, 3}, {3, 0}}));
    // With two elements the wrap would be 1 to 0, the pair already present as 0 to 1, so it is
    // left out.
    EXPECT_EQ(gridNeighbors({ordered(2, true)}), (std::vector<FieldNeighbor>{{0, 1}}));
    // The last axis varies fastest: element = 3 * i + j for sizes 2 and 3. Steps along the first
    // axis therefore differ by 3 and are listed first, as 0-3, 1-4 and 2-5. Steps along the second
    // differ by 1, and there is no 2-3 because that would cross from one row to the next.
    EXPECT_EQ(gridNeighbors({ordered(2), ordered(3)}),
              (std::vector<FieldNeighbor>{{0, 3}, {1, 4}, {2, 5}, {0, 1}, {1, 2}, {3, 4}, {4, 5}}));
    // Elements are numbered 2 * category + position. Categories have no order, so nothing links 1
    // to 2 or 3 to 4, and only the pair inside each category remains.
    EXPECT_EQ(gridNeighbors({{"c", "u", 3, AxisTopology::Categorical, false}, ordered(2)}),
              (std::vector<FieldNeighbor>{{0, 1}, {2, 3}, {4, 5}}));
}

// Separates a source with no oscillator at all from one that names an unknown oscillator, as each
// has its own message. A modulation may come before its oscillator in the source, so names have to
// be resolved after all oscillators are known.
TEST(OscillationLowering, DeclarationsAndTheFaultEachReports) {
    // An oscillator may couple to itself. A prediction channel without a name is reported under
    // the name of its prediction, here 'p'. An actuator needs both excite and inhibit populations
    // and a window of its own, while a gain of 0 is accepted because gain only has to be finite.
    expectMessages({
        {withNetwork("phase_modulation pm { oscillator = o; neurons = pop; }"),
         "phase modulation has no oscillator declaration"},
        {withNetwork("oscillator o { } phase_modulation pm { oscillator = q; neurons = pop; }"),
         "unknown oscillator 'q'"},
        {withNetwork("oscillator o { } phase_modulation pm { oscillator = o; neurons = nowhere; }"),
         "phase modulation 'pm' has no local target 'nowhere'"},
        {withNetwork("phase_modulation pm { oscillator = o; target = gain; neurons = pop; } oscillator o { }"),
         "<no error>"},
        {withNetwork("oscillator o { coupling { target = o; strength = 1; } }"), "<no error>"},
        {withNetwork("oscillator o { coupling { strength = 1; } }"), "unknown coupled oscillator ''"},
        {withNetwork("oscillator o { frequency = -1; }"), "invalid JORV oscillator parameters"},
        {withNetwork("prediction p { plasticity_sensitivity = -1; }"),
         "prediction plasticity_sensitivity must be finite and >= 0"},
        {withNetwork("prediction p { channel c { targets = nowhere; } }"), "prediction channel 'c' has no local target"},
        {withNetwork("prediction p { channel { precision = 2; } }"), "prediction channel 'p' has no local target"},
        {withNetwork("prediction p { channel { targets = pop.a; } }"), "<no error>"},
        {withNetwork("actuator a { excite = pop; window = 1 ms; }"), "actuator 'a' has an unresolved population"},
        {withNetwork("actuator a { excite = pop; inhibit = pop; }"),
         "actuator 'a' needs a positive window and finite gain"},
        {withNetwork("actuator a { excite = pop; inhibit = pop; window = 1 ms; gain = inf; }"),
         "actuator 'a' needs a positive window and finite gain"},
        {withNetwork("actuator a { excite = pop; inhibit = pop; window = 1 ms; gain = 0; }"), "<no error>"},
    });
}

// Oscillators are numbered in declaration order, a = 0 and b = 1, even though the modulation
// "early" refers to b before either is declared.
TEST(OscillationLowering, ModulationTargetsAndCouplingOrder) {
    const LoweredNetwork lowered = lowerDefinition(lowerSource(withNetwork(R"(
phase_modulation early { oscillator = b; target = gain; amplitude = 0.5; neurons = pop; }
oscillator a { coupling { target = b; strength = 0.25; } coupling { target = a; } }
oscillator b { coupling { target = a; strength = 0.5; } }
phase_modulation late { oscillator = a; target = plasticity_gain; neurons = pop; }
)")),
                                                   {});
    const Jorv::RuntimeOscillation& oscillation = lowered.oscillation.value();
    // Bindings are held per neuron. Both modulations target the whole population, so neuron 0 has
    // two, in the order they were declared.
    ASSERT_EQ(oscillation.bindings[0].size(), 2u);
    EXPECT_EQ(oscillation.bindings[0][0].oscillator, 1u);
    // The source word gain becomes the excitability target.
    EXPECT_EQ(oscillation.bindings[0][0].target, Jorv::PhaseTarget::kExcitability);
    // Neuron 8 is pop.c[2], the last one, which shows that the modulation reaches the end of the
    // population.
    EXPECT_EQ(oscillation.bindings[8][1].target, Jorv::PhaseTarget::kPlasticityGain);
    ASSERT_EQ(oscillation.couplings.size(), 3u);
    // Couplings run through the oscillators in order and, within each, in the order written: a to
    // b, a to a, b to a. The targets of the first two are thus 1 and 0, and the source of the
    // third is 1.
    EXPECT_EQ((std::vector<std::uint32_t>{oscillation.couplings[0].target, oscillation.couplings[1].target,
                                          oscillation.couplings[2].source}),
              (std::vector<std::uint32_t>{1, 0, 1}));
    // The self-coupling of a gives no strength. It is kept with strength 0 instead of being
    // dropped, so the positions of later couplings do not shift.
    EXPECT_EQ(oscillation.couplings[1].strength, 0.0);
    // An oscillator without couplings still yields oscillation settings, with a coupling period of
    // 0.
    EXPECT_EQ(lowerDefinition(lowerSource(withNetwork("oscillator a { }")), {}).oscillation->couplingPeriod, 0);
}

TEST(WorkspaceLowering, DeclarationsAndTheFaultEachReports) {
    // These fragments cover neurons 0-2, 3-5 and 6-8, so together they are free of overlap and a
    // row creates a fault by replacing or dropping one of them.
    const std::string a = "coalition a { population = pop.a; } ";
    const std::string b = "coalition b { population = pop.b; } ";
    const std::string t = "broadcast t { population = pop.c; } ";
    // Overlap is judged by neuron, not by population name: pop.b[1] is neuron 4, which coalition b
    // already holds. Declaring the broadcast first changes nothing. Names must be unique across
    // coalitions and broadcasts together. For the observer, a step equal to the 5 ms window passes
    // and 6 ms does not, and repeating pop.a exactly gives a different message from the partial
    // overlap with pop.a[2].
    expectMessages({
        {withNetwork("workspace w { " + a + b + t + "}"), "<no error>"},
        {withNetwork("workspace w { " + a + t + "}"),
         "workspace needs at least two coalitions and one broadcast target"},
        {withNetwork("workspace w { " + a + b + "}"),
         "workspace needs at least two coalitions and one broadcast target"},
        {withNetwork("workspace w { " + a + "coalition b { population = nowhere; } " + t + "}"),
         "workspace coalition needs a name and resolved population"},
        {withNetwork("workspace w { " + a + b + "broadcast { population = pop.c; } }"),
         "workspace broadcast target needs a name and resolved population"},
        {withNetwork("workspace w { " + a + b + "broadcast a { population = pop.c; } }"),
         "workspace coalition and broadcast names must be unique"},
        {withNetwork("workspace w { " + a + b + "broadcast t { population = pop.b[1]; } }"),
         "workspace coalition and broadcast populations must not overlap"},
        {withNetwork("workspace w { broadcast t { population = pop.a[0]; } " + a + b + "}"),
         "workspace coalition and broadcast populations must not overlap"},
        {withNetwork("workspace w { " + a + b + t + "lateral_weight = 5; }"),
         "summed lateral inhibition lacks recurrent support or exceeds the 4x compatibility limit for "
         "winner-take-most competition"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 5 ms; ignition_rate = 1; " + a + b + "}"),
         "<no error>"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 6 ms; ignition_rate = 1; " + a + b + "}"),
         "workspace_observer needs a name, positive step <= window and positive ignition_rate"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 1 ms; ignition_rate = 0; " + a + b + "}"),
         "workspace_observer needs a name, positive step <= window and positive ignition_rate"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 1 ms; ignition_rate = 1; " + a + "}"),
         "workspace_observer needs at least two coalitions"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 1 ms; ignition_rate = 1; " + a +
                     "coalition { population = pop.b; } }"),
         "workspace_observer coalition needs a name and resolved population"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 1 ms; ignition_rate = 1; " + a +
                     "coalition z { population = pop.a; } }"),
         "workspace_observer coalitions need unique names and populations"},
        {withNetwork("workspace_observer o { window = 5 ms; step = 1 ms; ignition_rate = 1; " + a +
                     "coalition z { population = pop.a[2]; } }"),
         "workspace_observer coalition populations overlap"},
    });
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
