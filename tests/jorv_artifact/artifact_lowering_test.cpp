/*
 * Turns small network sources into a topology with lowerSource, then checks what lowerDefinition
 * and buildArtifactRuntime make of it. The source kEveryKind serves three of the tests: it is
 * lowered record by record, built and advanced on the CPU backend, and lowered again under sweep
 * overrides. The other tests cover a source without optional declarations, populations read as
 * text, and the matching of population names. Neurons are numbered in declaration order and edges
 * in connection order, so the numeric expectations depend on the exact layout of the source, and a
 * group or connection inserted in front shifts the ids behind it.
 */
#include "jorv_artifact/artifact_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv_artifact/definition_fingerprint.hpp"
#include "jorv_artifact/population_reference.hpp"
#include "lowered_source.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Jorv::EdgeId;
using Jorv::NodeId;
using Testing::lowerSource;

// Times are integers with 1,000,000 units to the millisecond, so the raw `delay: 1500000` in a
// source means 1.5 ms.
constexpr std::int64_t kMs = 1'000'000;

// Every JORV declaration kind over one network of 16 neurons: pop.e 0-3, pop.i 4-5, pop.out 6-7,
// pop.ca 8-10, pop.cb 11-13, pop.bt 14-15.
constexpr const char* kEveryKind = R"(
neuron exc { tau_m = 20 ms; refractory = relative 1 ms; stochastic_scale = 0; threshold = 0.5;
             clearance_modulator { pulse = 0.5; tau = 5 ms; accumulation = additive; } }
neuron inh { hazard = 2; explicit_memory = true; adaptation_increment = 0.5; }
synapse fast { delay = 2 ms; min_delay = 1 ms; }
synapse slow { delay = 3 ms; polarity = inhibitory; }
plasticity stdp { rule = stdp; tau_pre = 10 ms; a_plus = 0.02; }
homeostasis h { cap = 2; }
outcome_eligibility oe { tau = 50 ms; outcomes = pop.out; attribution = all_pending; }
recorder rec { sample_every = 5 ms; features { spike_bin; membrane_potential; adaptation; } }
learning_gate lg { enabled = false; }
modality touch { target = pop.e; delay = 1 ms; gain = 2; }
modality smell { target = pop.i; }
field skin {
  axis x { unit = mm; size = 2; topology = ordered; }
  axis y { unit = mm; size = 2; topology = ordered; }
  neighborhood = grid4;
  binding { channel = touch; population = pop.e; offset = 0; count = 4; }
  history = 1 ms; stateful = true; valid_until = 9 ms;
  provenance { source = sensor; transform = identity; version = v1; }
}
oscillator theta { frequency = 8; phase = 0.5; coupling { target = gamma; strength = 0.1; } }
oscillator gamma { frequency = 40; amplitude = 0.5; coupling { target = gamma; strength = 0.2; } }
phase_modulation pm { oscillator = theta; target = threshold; amplitude = 0.3; offset = 0.1; neurons = pop.i; }
prediction pred { plasticity_sensitivity = 0.5; plasticity_mode = signed_credit;
                  channel c1 { targets = pop.out; precision = 2; } channel { targets = pop.i; } }
actuator arm { excite = pop.out; inhibit = pop.i; window = 10 ms; gain = 0.5; }
workspace ws { coalition a { population = pop.ca; } coalition b { population = pop.cb; }
               broadcast t { population = pop.bt; } }
workspace_observer wo { window = 10 ms; step = 10 ms; ignition_rate = 5;
                        coalition a { population = pop.ca; } coalition b { population = pop.cb; } }
route r { synapse = fast; window = 5 ms; role = primary; content = pop; }
route back { synapse = slow; window = 4 ms; role = return; content = pop; }
loop l { outbound = r; return = back; content = pop; }
availability av { route = r; population = pop.out; open_above = 0.5; close_below = 0.1; dwell = 2 ms;
                  sample_every = 1 ms; initial_open = false; closed_gain = 0.25; }
counterfactual_readout cr { center { route = r; occupancy = back; } center { route = back; }
                            readout = pop.out; window = 5 ms; }
temporal_bank tb { valid_window = 5 ms; stale_after = 10 ms;
                   entry e1 { route = r; error_channel = c1; } entry e2 { route = back; error_channel = pred; lag = 2 ms; } }
lineage lin { capacity = 16; }
population p {
  neurons { e: exc[4]; i: inh[2]; out: exc[2]; ca: exc[3]; cb: exc[3]; bt: exc[2]; }
  connect e -> i { pattern: full; weight: 0.5; synapse: slow; }
  connect i -> e { pattern: one_to_one; weight: -0.25; delay: 1500000; }
  connect e -> out { pattern: one_to_one; weight: 0.75; synapse: fast; }
}
network net { use population p as pop; }
)";

// Builds the ascending ids first to first + count - 1, so range(11, 3) is {11, 12, 13} and a count
// of 0 gives an empty list. The expectations compare whole vectors, so the order of ids counts as
// well as their membership.
std::vector<NodeId> range(NodeId first, NodeId count) {
    std::vector<NodeId> nodes;
    for (NodeId node = first; node < first + count; ++node) {
        nodes.push_back(node);
    }
    return nodes;
}

// The expected values are of two kinds: those written in kEveryKind, and those the source leaves
// out, which pin what the lowering fills in. For example, inh declares no tau_m and must get 10
// ms. Changing such a default fails here even though the source is the same. Sizes are checked
// with ASSERT before elements are indexed, because EXPECT would carry on into an out-of-range
// access.
TEST(ArtifactLowering, EveryDeclarationKindLowersToItsRecords) {
    const Quelna::RuntimeTopology topology = lowerSource(kEveryKind);
    ASSERT_EQ(topology.neurons.size(), 16u);
    const LoweredNetwork lowered = lowerDefinition(topology, {});
    // With empty overrides the fingerprint must be the topology's own; the sweep test below checks
    // the opposite case.
    EXPECT_EQ(lowered.definitionFingerprint, definitionFingerprint(topology));

    // neuron models: exc is deterministic with a relative refractory period, inh keeps the defaults
    ASSERT_EQ(lowered.neurons.size(), 16u);
    const Jorv::Kernel::Neuron& exc = lowered.neurons[0];
    EXPECT_EQ(exc.tau_m, 20 * kMs);
    EXPECT_EQ(exc.refractory, 1 * kMs);
    // A relative refractory period goes into its own field and leaves the absolute one at 0,
    // whereas inh, which declares neither, gets an absolute period of 1 time unit.
    EXPECT_EQ(exc.absolute_refractory, 0);
    EXPECT_EQ(exc.clearance_pulse, 0.5);
    EXPECT_EQ(exc.clearance_tau, 5 * kMs);
    EXPECT_EQ(exc.clearance_accumulation, Jorv::Kernel::kClearanceAdditive);
    EXPECT_EQ(lowered.firings[0].threshold, 0.5);
    // exc declares stochastic_scale = 0, which is what makes it deterministic. inh sets no scale
    // and so stays stochastic, with its declared hazard of 2.
    EXPECT_EQ(lowered.firings[0].deterministic, 1);
    const Jorv::Kernel::Neuron& inh = lowered.neurons[4];
    EXPECT_EQ(inh.tau_m, 10 * kMs);
    EXPECT_EQ(inh.explicit_memory, 1);
    EXPECT_EQ(inh.adaptation_increment, 0.5);
    EXPECT_EQ(inh.absolute_refractory, 1);
    EXPECT_EQ(lowered.firings[4].hazard, 2.0);
    EXPECT_EQ(lowered.firings[4].deterministic, 0);
    EXPECT_EQ(lowered.firings[4].max_hazard, 1e6);

    // synapses: typed edges take the type's delay and polarity, the untyped one its own sign and delay
    const Jorv::SynapseGraph& graph = lowered.graph;
    // Keeps the number of edges that come from `connect` lines. The lowered graph also holds edges
    // generated for the workspace, so its own size would not do as the loop bound.
    const std::uint64_t topologyEdges = topology.edges.size();
    // The full pattern joins 4 sources to 2 targets, which gives edges 0-7. Each one_to_one
    // pattern stops at the smaller side and gives two edges: 8-9 for i -> e and 10-11 for e ->
    // out. The edge ids used further down rest on this numbering.
    ASSERT_EQ(topologyEdges, 8u + 2u + 2u);
    for (EdgeId edge = 0; edge < topologyEdges; ++edge) {
        const Jorv::Synapse& synapse = graph.synapse(edge);
        const Quelna::TopologyEdge& source = topology.edges[edge];
        EXPECT_EQ(synapse.source, static_cast<NodeId>(source.source));
        EXPECT_EQ(synapse.target, static_cast<NodeId>(source.target));
        // The type name is looked up through the edge's settings and is empty or otherwise
        // unmatched for the i -> e edges, which therefore reach the last branch.
        const std::string& type = topology.edgeText(topology.settingsOf(source).synapse);
        if (type == "slow") {
            // The connection weight here is positive, so the sign must come from the type's
            // polarity.
            EXPECT_TRUE(synapse.inhibitory);
            EXPECT_EQ(synapse.delay, 3 * kMs);
            EXPECT_EQ(synapse.weight, 0.5f);
        } else if (type == "fast") {
            EXPECT_FALSE(synapse.inhibitory);
            EXPECT_EQ(synapse.delay, 2 * kMs);
            EXPECT_EQ(synapse.weight, 0.75f);
        } else {
            // Without a type the negative weight decides: -0.25 is split into the inhibitory flag
            // and a magnitude of 0.25, so a lowered weight does not carry the sign itself.
            EXPECT_TRUE(synapse.inhibitory);
            EXPECT_EQ(synapse.delay, 1'500'000);
            EXPECT_EQ(synapse.weight, 0.25f);
        }
        EXPECT_TRUE(synapse.enabled);
        EXPECT_EQ(synapse.auxIndex, Jorv::kNoAuxIndex);
        EXPECT_EQ(synapse.auxEdge, Jorv::kNoAuxEdge);
    }
    // The minimum is below the delay of each connected edge, the smallest of which is 1.5 ms: it
    // reflects the min_delay of 1 ms that fast declares beside its 2 ms delay, and the workspace's
    // own edges, which also take 1 ms.
    EXPECT_EQ(graph.dMin(), 1 * kMs);

    // edge groups: the families in name order, the workspace's four groups, then one per route
    std::vector<std::string> groups;
    for (const Jorv::EdgeGroup& group : graph.edgeGroups()) {
        groups.push_back(group.name);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"fast", "slow", "workspace:ws:recurrent",
                                                "workspace:ws:lateral", "workspace:ws:broadcast",
                                                "workspace:ws:feedback", "route:r", "route:back"}));
    // the controller of r starts closed, so its route starts at the closed gain
    EXPECT_EQ(graph.findEdgeGroup("route:r").gain, 0.25);
    // No availability controller names this route, so its gain stays at 1.
    EXPECT_EQ(graph.findEdgeGroup("route:back").gain, 1.0);
    EXPECT_EQ(graph.findEdgeGroup("fast").members, (std::vector<EdgeId>{10, 11}));
    EXPECT_EQ(graph.findEdgeGroup("slow").members, range(0, 8));
    ASSERT_EQ(lowered.workspaces.size(), 1u);
    const Workspace& workspace = lowered.workspaces[0];
    EXPECT_EQ(workspace.coalitions.at(1).nodes, range(11, 3));
    EXPECT_EQ(workspace.broadcastTargets.at(0).population, "pop.bt");
    // The graph's group and the workspace record must list the same edge ids, since both describe
    // one set of generated edges.
    EXPECT_EQ(graph.findEdgeGroup("workspace:ws:lateral").members, workspace.lateralEdges);
    // Generated edges are appended after those of the topology, so the first recurrent edge has id
    // 12 and the ids 0-11 keep their meaning.
    EXPECT_EQ(workspace.recurrentEdges.front(), topologyEdges);

    // learning and recording
    ASSERT_TRUE(lowered.plasticity.has_value());
    const Jorv::RuntimePlasticity& plasticity = *lowered.plasticity;
    EXPECT_EQ(plasticity.traces.tauPre, 10 * kMs);
    // tau_post is not declared, nor are a_minus and the outcome horizon checked below; 20 ms,
    // 0.012 and 120 ms are filled in by the lowering.
    EXPECT_EQ(plasticity.traces.tauPost, 20 * kMs);
    EXPECT_EQ(plasticity.excitatory.kind, Jorv::PlasticityRuleKind::pair);
    // The declaration names no polarity, and its a_plus still has to reach the inhibitory rule.
    EXPECT_EQ(plasticity.inhibitory.aPlus, 0.02);
    EXPECT_EQ(plasticity.inhibitory.aMinus, 0.012);
    EXPECT_TRUE(plasticity.homeostasis.enabled);
    EXPECT_EQ(plasticity.homeostasis.cap, 2.0);
    EXPECT_EQ(plasticity.outcomeEligibility, 1);
    EXPECT_EQ(plasticity.outcomeTau, 50 * kMs);
    EXPECT_EQ(plasticity.outcomeHorizon, 120 * kMs);
    EXPECT_EQ(plasticity.outcomeNeurons, range(6, 2));
    EXPECT_EQ(plasticity.attribution, Jorv::OutcomeAttribution::allPending);
    ASSERT_TRUE(lowered.recorder.has_value());
    EXPECT_EQ(lowered.recorder->sampleEvery, 5 * kMs);
    // The feature codes are not in ascending order: the list has to follow the order in which the
    // recorder declares them, and sorting it would fail here.
    EXPECT_EQ(lowered.recorder->features, (std::vector<std::uint8_t>{6, 0, 3}));

    // input channels and the field
    ASSERT_EQ(lowered.channels.size(), 2u);
    EXPECT_EQ(lowered.channels[0].name, "touch");
    EXPECT_EQ(lowered.channels[0].kind, 0);
    // A modality's target is resolved down to the group, so pop.e gives neurons 0-3 and not the
    // whole of pop, unlike the references that are read as text.
    EXPECT_EQ(lowered.channels[0].targets, range(0, 4));
    EXPECT_EQ(lowered.channels[0].delay, 1 * kMs);
    EXPECT_EQ(lowered.channels[0].gain, 2.0);
    EXPECT_EQ(lowered.channels[1].targets, range(4, 2));
    EXPECT_EQ(lowered.channels[1].gain, 1.0);
    ASSERT_EQ(lowered.fields.size(), 1u);
    const Runtime::TransductionFieldDescription& field = lowered.fields[0];
    ASSERT_EQ(field.axes.size(), 2u);
    EXPECT_EQ(field.axes[0].unit, "mm");
    EXPECT_EQ(field.axes[1].topology, Runtime::AxisTopology::Ordered);
    // The 2 x 2 grid has cells 0-3. Each adjacent pair appears once with the lower cell first: two
    // pairs whose indices differ by 2, then two that differ by 1. The diagonals {0, 3} and {1, 2}
    // are absent, and the order of the pairs is part of the expectation.
    EXPECT_EQ(field.neighbors, (std::vector<Runtime::FieldNeighbor>{{0, 2}, {1, 3}, {0, 1}, {2, 3}}));
    ASSERT_EQ(field.bindings.size(), 1u);
    EXPECT_EQ(field.bindings[0].population, "pop.e");
    EXPECT_EQ(field.bindings[0].count, 4u);
    EXPECT_EQ(field.history, 1 * kMs);
    EXPECT_TRUE(field.stateful);
    EXPECT_EQ(field.validUntil, 9 * kMs);
    EXPECT_EQ(field.version, "v1");

    // oscillation: theta, gamma; couplings grouped by source; `neurons` is read as text, so pop.i
    // stands for all of pop
    ASSERT_TRUE(lowered.oscillation.has_value());
    const Jorv::RuntimeOscillation& oscillation = *lowered.oscillation;
    ASSERT_EQ(oscillation.oscillators.size(), 2u);
    EXPECT_EQ(oscillation.oscillators[0].frequency, 8.0);
    EXPECT_EQ(oscillation.oscillators[0].phase, 0.5);
    EXPECT_EQ(oscillation.oscillators[0].amplitude, 1.0);
    // An oscillator's id is its position in declaration order, and couplings refer to these ids.
    EXPECT_EQ(oscillation.oscillators[1].id, 1u);
    EXPECT_EQ(oscillation.oscillators[1].amplitude, 0.5);
    ASSERT_EQ(oscillation.couplings.size(), 2u);
    // theta names gamma before gamma is declared, so coupling targets can be resolved only once
    // the oscillators are known. The second coupling joins gamma to itself, which is allowed.
    EXPECT_EQ(oscillation.couplings[0].source, 0u);
    EXPECT_EQ(oscillation.couplings[0].target, 1u);
    EXPECT_EQ(oscillation.couplings[1].source, 1u);
    EXPECT_EQ(oscillation.couplings[1].target, 1u);
    // The source gives no coupling period; 1 ms is supplied by the lowering.
    EXPECT_EQ(oscillation.couplingPeriod, 1 * kMs);
    // There is one list of bindings per neuron, indexed by neuron id. The single phase_modulation
    // puts one binding in each of the 16 lists, where a resolution down to pop.i would have filled
    // just lists 4 and 5.
    ASSERT_EQ(oscillation.bindings.size(), 16u);
    for (const std::vector<Jorv::PhaseBinding>& bindings : oscillation.bindings) {
        ASSERT_EQ(bindings.size(), 1u);
    }
    EXPECT_EQ(oscillation.bindings[4][0].target, Jorv::PhaseTarget::kThreshold);
    EXPECT_EQ(oscillation.bindings[5][0].amplitude, 0.3);
    EXPECT_EQ(oscillation.bindings[5][0].offset, 0.1);

    // prediction: the unlabelled channel takes the declaration's name
    ASSERT_TRUE(lowered.prediction.has_value());
    EXPECT_EQ(lowered.prediction->plasticitySensitivity, 0.5);
    EXPECT_EQ(lowered.prediction->plasticityMode, Jorv::PredictionPlasticityMode::signedCredit);
    ASSERT_EQ(lowered.prediction->channels.size(), 2u);
    // The name, the targets 6-7 and the precision of 2 come from the source; the last two numbers
    // are not declared there.
    EXPECT_EQ(lowered.prediction->channels[0], (Jorv::PredictionChannel{"c1", range(6, 2), 2.0, -0.5, 1.0}));
    EXPECT_EQ(lowered.prediction->channels[1].name, "pred");
    EXPECT_TRUE(lowered.prediction->predictors.empty());

    // routes, loops, controllers, counterfactual readouts and temporal banks
    ASSERT_EQ(lowered.routes.size(), 2u);
    // A route carries the edges of its synapse type, here 10 and 11 for fast, while its content
    // `pop` resolves to the 16 neurons of the population.
    EXPECT_EQ(lowered.routes[0],
              (RouteRecord{"r", "fast", 6, {10, 11}, 5 * kMs, "primary", "pop", range(0, 16)}));
    EXPECT_EQ(lowered.routes[1].edges, range(0, 8));
    EXPECT_EQ(lowered.loops, (std::vector<LoopRecord>{{"l", "r", "back", "pop", range(0, 16)}}));
    ASSERT_EQ(lowered.availability.size(), 1u);
    const AvailabilityController& av = lowered.availability[0];
    EXPECT_EQ(av.nodes, range(6, 2));
    EXPECT_EQ(av.openAbove, 0.5);
    EXPECT_EQ(av.closeBelow, 0.1);
    // openGain and recovery are not declared; only closed_gain is, so an open route is expected to
    // pass at full gain.
    EXPECT_EQ(av.openGain, 1.0);
    EXPECT_EQ(av.closedGain, 0.25);
    EXPECT_EQ(av.dwell, 2 * kMs);
    EXPECT_EQ(av.recovery, 0);
    EXPECT_EQ(av.sampleEvery, 1 * kMs);
    EXPECT_FALSE(av.open);
    ASSERT_EQ(lowered.counterfactualReadouts.size(), 1u);
    const CounterfactualReadout& cr = lowered.counterfactualReadouts[0];
    EXPECT_EQ(cr.centers, (std::vector<std::string>{"r", "back"}));
    // The lists run parallel to centers: entry 0 belongs to r, and back, which declares no
    // occupancy, keeps an empty list so that the positions still match.
    EXPECT_EQ(cr.occupancy, (std::vector<std::vector<std::string>>{{"back"}, {}}));
    EXPECT_EQ(cr.readoutNodes, range(6, 2));
    EXPECT_EQ(cr.window, 5 * kMs);
    EXPECT_EQ(cr.capacity, 0.55);
    ASSERT_EQ(lowered.temporalBanks.size(), 1u);
    const TemporalBank& tb = lowered.temporalBanks[0];
    EXPECT_EQ(tb.validWindow, 5 * kMs);
    EXPECT_EQ(tb.staleAfter, 10 * kMs);
    ASSERT_EQ(tb.entries.size(), 2u);
    EXPECT_EQ(tb.entries[0].readoutWindow, 5 * kMs);  // the route's window
    EXPECT_EQ(tb.entries[1].readoutWindow, 4 * kMs);
    EXPECT_EQ(tb.entries[1].lag, 2 * kMs);
    // The entry sets no scale, and 0.01 is what the lowering puts in.
    EXPECT_EQ(tb.entries[1].scale, 0.01);
    // No population is given for an entry, and its readout covers the content of its route, which
    // is the whole of pop.
    EXPECT_EQ(tb.entries[0].readoutNodes, range(0, 16));

    // actuators (their populations are texts too) and observers
    EXPECT_EQ(lowered.actuators, (std::vector<Actuator>{{"arm", range(0, 16), range(0, 16), 10 * kMs, 0.5}}));
    ASSERT_EQ(lowered.workspaceObservers.size(), 1u);
    EXPECT_EQ(lowered.workspaceObservers[0].step, 10 * kMs);
    EXPECT_EQ(lowered.workspaceObservers[0].coalitions.at(0).nodes, range(8, 3));
}

// Builds the same source with seed 7, a horizon of 100 ms and no backend. With a null backend the
// builder has to create one itself, which the dynamic_cast shows to be the CPU backend.
TEST(ArtifactLowering, TheBuiltRuntimeAdvancesOnTheCpuBackend) {
    const Quelna::RuntimeTopology topology = lowerSource(kEveryKind);
    const std::unique_ptr<JorvArtifactRuntime> artifact =
        buildArtifactRuntime(topology, 7, 100 * kMs, {}, nullptr);
    ASSERT_NE(artifact->runtime, nullptr);
    EXPECT_NE(dynamic_cast<Jorv::CpuWindowBackend*>(artifact->backend.get()), nullptr);
    Jorv::JorvRuntime& runtime = *artifact->runtime;
    EXPECT_EQ(runtime.identity(), "runtime-v2");
    EXPECT_EQ(runtime.definitionHash(), definitionFingerprint(topology));
    EXPECT_EQ(runtime.seed(), 7u);
    EXPECT_EQ(runtime.horizon(), 100 * kMs);
    ASSERT_NE(runtime.learningControl(), nullptr);
    // The gate is declared with enabled = false. That closes it but does not remove the learning
    // control, which must still exist.
    EXPECT_FALSE(runtime.learningControl()->gateEnabled());
    EXPECT_TRUE(runtime.findPredictionChannel("pred").has_value());
    EXPECT_EQ(artifact->actuators.size(), 1u);
    EXPECT_EQ(artifact->fields.size(), 1u);
    EXPECT_EQ(artifact->workspaces.size(), 1u);
    EXPECT_EQ(artifact->workspaceObservers.size(), 1u);
    // the banks' homeostasis over the prediction channels, and the lineage observer as spike observer
    ASSERT_EQ(artifact->routePrecision.size(), 1u);
    ASSERT_EQ(artifact->confidence.size(), 1u);
    // Groups hold indices into the prediction channels. Entry e1 uses c1, which is channel 0, and
    // e2 uses pred, which is channel 1. The two entries have different routes, so each channel
    // stands in a group of its own.
    EXPECT_EQ(artifact->routePrecision[0]->groups(), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
    EXPECT_EQ(artifact->temporalBanks[0].entries[1].channelIndex, 1u);
    ASSERT_NE(artifact->lineage, nullptr);
    EXPECT_EQ(artifact->lineage->capacity(), 16u);
    // The artifact holds the lineage observer in an owning pointer and the runtime refers to that
    // same object.
    EXPECT_EQ(runtime.spikeObserver(), artifact->lineage.get());

    runtime.injectChannelInput("touch", 0, 5.0);
    // The advance stops at 30 ms, well inside the 100 ms horizon and long after the 1 ms delay of
    // touch. The log has only to be non-empty, so the test does not fix which neurons fire or
    // when.
    runtime.advance(30 * kMs);
    EXPECT_EQ(runtime.currentTime(), 30 * kMs);
    EXPECT_FALSE(runtime.fireLog().empty());
}

// A source without declarations must leave the optional parts of the runtime null or empty instead
// of creating idle ones. The type lif is used without a neuron declaration, which the lowering
// accepts. This test also passes its own backend, where the previous one passed null.
TEST(ArtifactLowering, AMinimalDefinitionHasNoOptionalFeatures) {
    const Quelna::RuntimeTopology topology = lowerSource(R"(
population p { neurons { a: lif[2]; } connect a -> a { pattern: full; weight: 0.5; delay: 1000000; } }
network net { use population p as pop; }
)");
    const std::unique_ptr<JorvArtifactRuntime> artifact =
        buildArtifactRuntime(topology, 1, 10 * kMs, {}, std::make_unique<Jorv::CpuWindowBackend>());
    const Jorv::JorvRuntime& runtime = *artifact->runtime;
    EXPECT_EQ(runtime.identity(), "runtime-v2");
    EXPECT_EQ(runtime.learningControl(), nullptr);
    EXPECT_EQ(runtime.oscillatorBank(), nullptr);
    EXPECT_EQ(runtime.recorder(), nullptr);
    EXPECT_EQ(runtime.errorChannels(), nullptr);
    EXPECT_EQ(runtime.inputChannels(), nullptr);
    EXPECT_TRUE(artifact->actuators.empty() && artifact->fields.empty() && artifact->workspaces.empty());
    // Groups come from synapse types, workspaces and routes, and this source has none of them,
    // although it does have edges.
    EXPECT_EQ(runtime.engine().graph().edgeGroups().size(), 0u);
    EXPECT_EQ(artifact->definitionFingerprint, definitionFingerprint(topology));
}

// Each factor is applied on top of the value that the source declares or the lowering fills in.
// The factors differ from one another, so most mix-ups between two overrides would change a
// result.
TEST(ArtifactLowering, SweepOverridesScaleTheNetworkAndExtendTheFingerprint) {
    // The workspace's own 1 ms delays would fall below the scaled minimum delay of 1.5 ms.
    Quelna::RuntimeTopology topology = lowerSource(kEveryKind);
    // The kind is compared exactly, so workspace_observer stays in the topology. The fingerprints
    // below are taken after this removal and describe the reduced definition.
    std::erase_if(topology.runtimeConstructs, [](const Quelna::RuntimeConfigBlock& declaration) {
        return declaration.kind == "workspace";
    });
    const SweepOverrides overrides{.recurrent_gain = 2.0,
                                   .stochasticity = 0.5,
                                   .adaptation_gain = 3.0,
                                   .inhibitory_gain = 4.0,
                                   .delay_scale = 1.5,
                                   .membrane_time_scale = 0.25,
                                   .explicit_memory = true,
                                   .recurrent_types = {"fast"}};
    const LoweredNetwork lowered = lowerDefinition(topology, overrides);
    EXPECT_EQ(lowered.definitionFingerprint,
              fingerprintWithOverrides(definitionFingerprint(topology), overrides));
    EXPECT_NE(lowered.definitionFingerprint, definitionFingerprint(topology));
    // inh has the default 10 ms, and 10 x 0.25 is 2.5 ms. Its adaptation increment goes from 0.5
    // to 0.5 x 3 = 1.5.
    EXPECT_EQ(lowered.neurons[4].tau_m, 2'500'000);
    EXPECT_EQ(lowered.neurons[4].adaptation_increment, 1.5);
    // exc does not declare explicit memory; the override switches it on.
    EXPECT_EQ(lowered.neurons[0].explicit_memory, 1);
    EXPECT_EQ(lowered.firings[4].stochastic_scale, 0.5);
    // exc declares a stochastic scale of 0 and must stay deterministic, so the override of 0.5
    // scales the declared value and does not replace it.
    EXPECT_EQ(lowered.firings[0].deterministic, 1);
    EXPECT_EQ(lowered.graph.synapse(0).delay, 4'500'000);  // slow: 3 ms x 1.5
    // slow is not listed in recurrent_types, so the recurrent gain of 2 is left out; with it the
    // weight would be 4.
    EXPECT_EQ(lowered.graph.synapse(0).weight, 2.0f);      // inhibitory 0.5 x 4
    EXPECT_EQ(lowered.graph.synapse(8).delay, 2'250'000);  // untyped 1.5 ms x 1.5
    EXPECT_EQ(lowered.graph.synapse(10).weight, 1.5f);     // recurrent fast 0.75 x 2
    // The min_delay of fast is scaled as well: 1 ms x 1.5.
    EXPECT_EQ(lowered.graph.dMin(), 1'500'000);
    // The builder receives the unscaled topology and applies the overrides itself. Its fingerprint
    // has to agree with that of the direct lowering, both in the artifact and in the runtime.
    const auto artifact = buildArtifactRuntime(topology, 3, 10 * kMs, overrides, nullptr);
    EXPECT_EQ(artifact->definitionFingerprint, lowered.definitionFingerprint);
    EXPECT_EQ(artifact->runtime->definitionHash(), lowered.definitionFingerprint);
}

// The token `pop` in `pop.n` selects the whole population, so m is included and the result is 0-2,
// not 0-1. `other` is a single token and gives neuron 3. The actuator stands before the
// populations in the source, which must not matter.
TEST(ArtifactLowering, APopulationReadAsTextUsesOnlyItsFirstToken) {
    const Quelna::RuntimeTopology topology = lowerSource(R"(
actuator arm { excite = pop.n; inhibit = other; window = 1 ms; }
population p { neurons { n: lif[2]; m: lif[1]; } connect n -> m { pattern: full; weight: 1; delay: 1000000; } }
population q { neurons { k: lif[1]; } }
network net { use population p as pop; use population q as other; }
)");
    const LoweredNetwork lowered = lowerDefinition(topology, {});
    ASSERT_EQ(lowered.actuators.size(), 1u);
    EXPECT_EQ(lowered.actuators[0].exciteNodes, range(0, 3));
    EXPECT_EQ(lowered.actuators[0].inhibitNodes, range(3, 1));
}

// A neuron matches when its name equals the reference or goes on from it with '.' or '['. The
// topology is filled by hand because names are all that the lookup needs here.
TEST(PopulationReference, SelectsANameAndWhatContinuesItWithADotOrABracket) {
    Quelna::RuntimeTopology topology;
    for (const char* name : {"net.pop[0]", "net.pop[1]", "net.popular[0]", "net.sub.x[0]", "other[0]"}) {
        topology.neurons.push_back({.type = "n", .name = name});
    }
    struct Case {
        const char* reference;
        std::vector<NodeId> nodes;
    };
    // `net.pop` finds the two pop neurons but not net.popular[0], where the next character is 'u'.
    // `net.pop[` finds nothing, since what follows it is a digit, and an empty reference selects
    // nothing instead of everything.
    const std::vector<Case> cases{
        {"net.pop[1]", {1}}, {"net.pop", {0, 1}}, {"net", {0, 1, 2, 3}},
        {"net.po", {}},      {"net.sub", {3}},    {"", {}},
        {"other[0]", {4}},   {"net.pop[", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolvePopulation(c.reference, topology), c.nodes) << c.reference;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
