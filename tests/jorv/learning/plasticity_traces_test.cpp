/*
 * Drives spike-timing plasticity through tiny graphs and compares the proposed weight changes,
 * stored traces and saved bytes with values worked out by hand. Most tests follow one path: spikes
 * are queued, collecting turns them into updates and empties the queue, and the traces left behind
 * shape the next collection. State therefore carries over between calls on one object, and the
 * order and times of those calls are part of each scenario. Later tests cover the weight cap,
 * which rewrites a graph in place, and the checkpoint format, built byte by byte. Expected decays
 * go through the library's own math function, so doubles can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/learning/plasticity_traces.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

// One million ModelTime units. The expected decays put the default windows at 20 of these for the
// pre and post traces and 200 for the slow trace.
constexpr ModelTime kMs = 1'000'000;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default weight 0.5 is exact in both float and double, so a context weight can be compared
// with 0.5 without a tolerance.
Synapse synapse(NodeId source, NodeId target, float weight = 0.5f) {
    Synapse s;
    s.source = source;
    s.target = target;
    s.weight = weight;
    return s;
}

// Amplitudes stay at their defaults, which the expected deltas rely on: 0.01 for pair potentiation
// and for the product rule, 0.012 for pair depression.
PlasticityRuleSet rule(PlasticityRuleKind kind) {
    PlasticityRuleSet set;
    set.kind = kind;
    return set;
}

// Default constants and windows; both rule sets `kind` unless said otherwise.
PlasticityTraces traces(std::uint64_t neurons, PlasticityRuleKind kind = PlasticityRuleKind::pair,
                        PlasticityRuleKind inhibitoryKind = PlasticityRuleKind::pair) {
    return PlasticityTraces(neurons, {}, rule(kind), rule(inhibitoryKind));
}

// Collects the updates of the given spikes, recorded in the given order.
std::vector<PlasticityUpdate> collect(PlasticityTraces& plasticity, const SynapseGraph& graph,
                                      const std::vector<PendingSpike>& spikes) {
    for (const PendingSpike& spike : spikes) {
        // A PendingSpike in braces gives the time first and the neuron second, while recordSpike
        // takes the neuron first. So {11 * kMs, 1} is neuron 1 spiking at 11 ms.
        plasticity.recordSpike(spike.neuron, spike.time);
    }
    return plasticity.collectUpdates(graph);
}

TEST(PlasticityTraces, ChecksWindowsEpsilonAndAmplitudesInOrder) {
    // Starts from default settings, lets the case change them in place and returns copies. The
    // second argument of a case is the excitatory rule set, the third the inhibitory one, in
    // constructor order.
    const auto with = [](auto change) {
        PlasticityTraceConstants constants;
        PlasticityRuleSet sets[2];
        change(constants, sets[0], sets[1]);
        return std::tuple{constants, sets[0], sets[1]};
    };
    using C = PlasticityTraceConstants;
    using R = PlasticityRuleSet;
    // Cases with two faults pin the order of the checks, since the message tells which fault was
    // met first.
    const struct {
        std::tuple<C, R, R> settings;
        const char* message;
    } cases[] = {
        {with([](C& c, R&, R&) {
             // Both the window and epsilon are bad here, and the window must be reported.
             c.tauPre = 0;
             c.epsilon = kNan;
         }),
         "plasticity trace windows must be positive"},
        {with([](C& c, R&, R&) { c.tauPost = -1; }), "plasticity trace windows must be positive"},
        {with([](C& c, R&, R&) { c.slowWindow = 0; }), "plasticity trace windows must be positive"},
        {with([](C& c, R& e, R&) {
             // Epsilon is checked before the amplitudes, so its message wins over that of the NaN
             // amplitude.
             c.epsilon = kNan;
             e.aPlus = kNan;
         }),
         "plasticity trace epsilon must be finite and >= 0"},
        {with([](C& c, R&, R&) { c.epsilon = -1e-15; }), "plasticity trace epsilon must be finite and >= 0"},
        {with([](C&, R& e, R&) { e.scale = kInf; }), "plasticity amplitudes must be finite"},
        {with([](C&, R& e, R& i) {
             // One rule set is checked completely before the next. If finiteness were tested over
             // both sets first, the NaN in the inhibitory set would be reported instead of the
             // negative value in the excitatory one.
             e.aMinus = -1.0;
             i.productAmplitude = kNan;
         }),
         "plasticity amplitudes must be non-negative"},
        {with([](C&, R&, R& i) { i.aPlus = kNan; }), "plasticity amplitudes must be finite"},
        {with([](C&, R&, R& i) { i.scale = -0.5; }), "plasticity amplitudes must be non-negative"},
        {with([](C& c, R& e, R&) {
             // Zero is the allowed lower bound for epsilon and for an amplitude, so construction
             // must succeed.
             c.epsilon = 0.0;
             e.aPlus = 0.0;
         }),
         "<no error>"},
    };
    for (const auto& c : cases) {
        // Named through std::get: clang before 16 cannot capture structured bindings.
        const auto& settings = c.settings;
        // When nothing is thrown, errorOf yields the text "<no error>", which lets the accepted
        // case share this loop with the refused ones.
        EXPECT_EQ(errorOf<InvalidPlasticity>([&] {
                      PlasticityTraces(2, std::get<0>(settings), std::get<1>(settings), std::get<2>(settings));
                  }),
                  c.message);
    }
}

TEST(PlasticityTraces, PairRulePotentiatesPreThenPostAndDepressesTheReverse) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    // A gap of 10 ms over a 20 ms window gives exp(-0.5), about 0.60653.
    const double decayed = portableExp(-0.5);

    PlasticityTraces forward = traces(2);
    // Neuron 1 has not spiked, so its post trace is zero and the change for the edge is zero. Zero
    // changes are not returned as updates.
    EXPECT_TRUE(collect(forward, graph, {{1 * kMs, 0}}).empty());
    const std::vector<PlasticityUpdate> potentiation = collect(forward, graph, {{11 * kMs, 1}});
    ASSERT_EQ(potentiation.size(), 1u);
    EXPECT_EQ(potentiation[0].side, UpdateSide::postsynaptic);
    EXPECT_EQ(potentiation[0].delta, 0.01 * decayed);
    // A literal beside the exact comparison: a fault in portableExp would change both sides above
    // alike, but not this number.
    EXPECT_NEAR(potentiation[0].delta, 0.0060653, 1e-7);

    LearningContext context;
    context.edge = 0;
    context.presynaptic = 0;
    context.postsynaptic = 1;
    context.time = 11 * kMs;
    context.presynapticLastSpike = 1 * kMs;
    // The context holds the last spike from before the one being handled. Neuron 1 had none, so
    // this is the initial 0 and not 11 ms.
    context.postsynapticLastSpike = 0;
    context.weight = 0.5;
    // The partner's decayed trace goes in as it is, before the amplitude is applied.
    context.traceValue = decayed;
    context.ruleKind = PlasticityRuleKind::pair;
    context.side = UpdateSide::postsynaptic;
    EXPECT_EQ(potentiation[0],
              (PlasticityUpdate{0, 11 * kMs, UpdateSide::postsynaptic, 0.01 * decayed, context}));

    PlasticityTraces reverse = traces(2);
    EXPECT_TRUE(collect(reverse, graph, {{1 * kMs, 1}}).empty());
    const std::vector<PlasticityUpdate> depression = collect(reverse, graph, {{11 * kMs, 0}});
    ASSERT_EQ(depression.size(), 1u);
    EXPECT_EQ(depression[0].side, UpdateSide::presynaptic);
    // Depression reads the post trace of neuron 1, decayed over the same 10 ms: -0.012 * 0.60653
    // is about -0.00728.
    EXPECT_EQ(depression[0].delta, -0.012 * decayed);
    EXPECT_EQ(depression[0].context.postsynapticLastSpike, 1 * kMs);
}

TEST(PlasticityTraces, ProductRulePotentiatesBothSidesBySlowTraces) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    // exp(-0.05) is about 0.9512, so the expected change is about 0.0095.
    const double slow = portableExp(-10.0 / 200.0);
    // Unlike the pair rule, the product rule gives the same positive change whichever end spikes
    // first.
    for (const bool preFirst : {true, false}) {
        PlasticityTraces plasticity = traces(2, PlasticityRuleKind::product);
        collect(plasticity, graph, {{0, preFirst ? 0u : 1u}});
        const std::vector<PlasticityUpdate> updates =
            collect(plasticity, graph, {{10 * kMs, preFirst ? 1u : 0u}});
        ASSERT_EQ(updates.size(), 1u);
        // The spiking neuron's slow trace already counts this spike.
        EXPECT_EQ(updates[0].delta, 0.01 * (1.0 * slow)) << preFirst;
        EXPECT_EQ(updates[0].context.ruleKind, PlasticityRuleKind::product);
    }
}

TEST(PlasticityTraces, ProcessesSpikesByTimeThenNeuronAndSortsUpdatesByEdgeTimeSide) {
    // Both at the same time: neuron 0 counts first, so neuron 1 sees its pre trace and potentiates.
    const SynapseGraph forward(2, {synapse(0, 1)});
    PlasticityTraces simultaneous = traces(2);
    // Recorded with neuron 1 first to show that recording order does not matter. Neuron 0 finds a
    // zero post trace and proposes nothing; neuron 1 then sees an undecayed pre trace of 1, hence
    // exactly 0.01.
    const std::vector<PlasticityUpdate> same = collect(simultaneous, forward, {{5 * kMs, 1}, {5 * kMs, 0}});
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].delta, 0.01);

    const SynapseGraph loop(2, {synapse(0, 1), synapse(1, 0)});
    PlasticityTraces plasticity = traces(2);
    // Gives both neurons nonzero traces, so that in the next collection each spike changes both
    // edges. The updates of this round are dropped.
    collect(plasticity, loop, {{0, 0}, {0, 1}});
    // Neuron 0 is the source of edge 0 and the target of edge 1, and neuron 1 the reverse, so two
    // spikes give four updates. Sorting by edge first places the 5 ms update of edge 0 ahead of
    // the 3 ms update of edge 1.
    const std::vector<PlasticityUpdate> updates = collect(plasticity, loop, {{5 * kMs, 1}, {3 * kMs, 0}});
    std::vector<std::tuple<EdgeId, ModelTime, UpdateSide>> order;
    for (const PlasticityUpdate& u : updates) {
        order.emplace_back(u.edge, u.time, u.side);
    }
    using enum UpdateSide;
    EXPECT_EQ(order, (std::vector<std::tuple<EdgeId, ModelTime, UpdateSide>>{
                         {0, 3 * kMs, presynaptic},
                         {0, 5 * kMs, postsynaptic},
                         {1, 3 * kMs, postsynaptic},
                         {1, 5 * kMs, presynaptic},
                     }));
    // Collecting hands the updates to the caller and keeps neither them nor the spikes, so a
    // second call would not propose them again.
    EXPECT_TRUE(plasticity.pendingSpikes().empty());
    EXPECT_TRUE(plasticity.candidateUpdates().empty());
}

TEST(PlasticityTraces, DisabledSynapsesAndRulesOfKindNoneProposeNothing) {
    Synapse disabled = synapse(0, 1);
    disabled.enabled = false;
    Synapse inhibitory = synapse(0, 2);
    inhibitory.inhibitory = true;
    // Edge ids follow the position in this list: 0 is disabled, 1 is inhibitory and falls under
    // the rule of kind none, 2 is an ordinary synapse.
    const SynapseGraph graph(4, {disabled, inhibitory, synapse(0, 3)});
    PlasticityTraces plasticity = traces(4, PlasticityRuleKind::pair, PlasticityRuleKind::none);
    collect(plasticity, graph, {{0, 0}});
    // All three targets spike 1 ms after their common source, so timing alone would potentiate
    // every edge.
    const std::vector<PlasticityUpdate> updates =
        collect(plasticity, graph, {{1 * kMs, 1}, {1 * kMs, 2}, {1 * kMs, 3}});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].edge, 2u);
}

TEST(PlasticityTraces, FlushesATraceToZeroOnceItDecaysBelowEpsilon) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    // The two gaps lie on either side of the default epsilon: after 34 windows the trace is still
    // kept, after 35 it is set to zero.
    for (const int taus : {34, 35}) {
        PlasticityTraces plasticity = traces(2);
        collect(plasticity, graph, {{0, 0}});
        const std::vector<PlasticityUpdate> updates = collect(plasticity, graph, {{taus * 20 * kMs, 1}});
        // exp(-34) is about 1.7e-15, exp(-35) about 6.3e-16.
        EXPECT_EQ(updates.size(), taus == 34 ? 1u : 0u) << taus;
        // Neuron 0 did not spike again. Its stored trace changed because the spike of neuron 1
        // brought its partner up to date.
        EXPECT_EQ(plasticity.traces()[0].pre == 0.0, taus == 35) << taus;
    }
}

// A partner's pre and post traces each decay by their own window, whether the windows are alike or not.
TEST(PlasticityTraces, DecaysEachTraceOfAPartnerByItsOwnWindow) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    for (const auto& [tauPre, tauPost] : {std::pair{20 * kMs, 20 * kMs}, std::pair{10 * kMs, 30 * kMs}}) {
        PlasticityTraceConstants constants;
        constants.tauPre = tauPre;
        constants.tauPost = tauPost;
        PlasticityTraces plasticity(2, constants, rule(PlasticityRuleKind::pair), rule(PlasticityRuleKind::pair));
        // This spike sets both the pre and the post trace of neuron 0 to 1, the start value of the
        // decays below.
        collect(plasticity, graph, {{0, 0}});
        collect(plasticity, graph, {{13 * kMs, 1}});
        const double dt = 13.0 * kMs;
        // With the unequal windows, 13 ms leaves about 0.27 of the pre trace (10 ms window) and
        // 0.65 of the post trace (30 ms window), so swapped windows would show.
        EXPECT_EQ(plasticity.traces()[0].pre, decayValue(1.0, dt, tauPre, constants.epsilon)) << tauPre;
        EXPECT_EQ(plasticity.traces()[0].post, decayValue(1.0, dt, tauPost, constants.epsilon)) << tauPost;
        EXPECT_EQ(plasticity.traces()[0].lastUpdate, 13 * kMs);
    }
}

TEST(PlasticityTraces, RefusesSpikesOutsideTheNetworkOrBeforeATrace) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    PlasticityTraces plasticity = traces(2);
    // Neurons are 0 and 1, so 2 is the first id outside. The check comes before queuing, and the
    // refused spike leaves no entry.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { plasticity.recordSpike(2, 0); }),
              "plasticity spike neuron is out of range");
    EXPECT_TRUE(plasticity.pendingSpikes().empty());

    // Handling this spike also advances neuron 0, the partner, to 10 ms.
    collect(plasticity, graph, {{10 * kMs, 1}});
    // Recording accepts a spike of any time here; the clash with the trace already at 10 ms comes
    // out when the spikes are collected.
    plasticity.recordSpike(0, 5 * kMs);
    EXPECT_EQ(errorOf<InvalidPlasticity>([&] { plasticity.collectUpdates(graph); }),
              "plasticity trace advanced into the past");

    const SynapseGraph larger(3, {synapse(0, 2)});
    EXPECT_EQ(errorOf<InvalidPlasticity>([&] { plasticity.collectUpdates(larger); }),
              "plasticity traces and graph differ in neuron count");
}

TEST(PlasticityTraces, ScalesEveryProposalByTheModulatorAndAsksItAlsoForZeroChanges) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    PlasticityTraces plasticity = traces(2);
    std::vector<LearningContext> asked;
    // The lambda keeps a reference to `asked`, which must live as long as updates are collected
    // with this modulator.
    plasticity.setModulator([&](const LearningContext& context) {
        asked.push_back(context);
        return 3.0;
    });
    // The post trace is zero, so no update results, yet the modulator is still asked once, with a
    // trace value of 0.
    EXPECT_TRUE(collect(plasticity, graph, {{0, 0}}).empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].traceValue, 0.0);

    // Same model time as before, so the pre trace has not decayed and the change is 0.01 * 1 * 3.
    const std::vector<PlasticityUpdate> updates = collect(plasticity, graph, {{0, 1}});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].delta, 0.01 * 3.0);
    EXPECT_EQ(asked.back(), updates[0].context);
}

TEST(PlasticityTraces, ReadsPhasesOfTheFirstOscillatorABankListsForANeuron) {
    OscillatorBank bank({{3, 1.0, 0.0, 1.0}, {4, 2.0, 0.5, 1.0}});
    // Oscillator 4 is listed first although 3 has the lower id and comes first in the bank. The
    // order of this list decides.
    bank.setNeuronOscillators(1, {4, 3});
    PlasticityTraces plasticity = traces(2);
    // Without a bank the phase is 0 at any time asked for.
    EXPECT_EQ(plasticity.neuronPhase(1, 250 * kMs), 0.0);
    // The bank is handed over by address, so it is declared before the traces and outlives them.
    plasticity.setOscillatorBank(&bank);
    EXPECT_EQ(plasticity.neuronPhase(1, 100 * kMs), bank.phaseAt(4, 100 * kMs));
    // Neuron 0 has no oscillators assigned and reads as phase 0 even with a bank set.
    EXPECT_EQ(plasticity.neuronPhase(0, 100 * kMs), 0.0);

    const SynapseGraph graph(2, {synapse(0, 1)});
    const std::vector<PlasticityUpdate> updates = collect(plasticity, graph, {{0, 0}, {100 * kMs, 1}});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].context.presynapticPhase, 0.0);
    EXPECT_EQ(updates[0].context.postsynapticPhase, bank.phaseAt(4, 100 * kMs));
}

TEST(PlasticityTraces, HomeostasisScalesNeuronsWhoseMeanIncomingWeightExceedsTheCap) {
    const auto weightsInto = [](const SynapseGraph& graph, NodeId neuron) {
        std::vector<float> weights;
        for (const EdgeId edge : graph.incomingEdges(neuron)) {
            weights.push_back(graph.synapse(edge).weight);
        }
        return weights;
    };
    // Builds a new graph for each part, as the cap overwrites weights. Neurons 3 and 4 both have a
    // mean incoming weight of 2; neurons 0 to 2 have no incoming synapses.
    const auto graph = [] {
        return SynapseGraph(5, {synapse(0, 3, 2.0f), synapse(1, 3, 2.0f), synapse(2, 3, 2.0f),
                                synapse(0, 4, 1.0f), synapse(1, 4, 2.0f), synapse(2, 4, 3.0f)});
    };
    PlasticityTraces plasticity = traces(5);

    SynapseGraph capped = graph();
    // A mean of 2 against a cap of 1 gives a factor of 0.5 for both neurons. The result counts
    // scaled neurons, not synapses, and the ratios among the weights 1, 2, 3 are kept.
    EXPECT_EQ(plasticity.applyHomeostasisCap(capped, {true, 1.0}), 2u);
    EXPECT_EQ(weightsInto(capped, 3), (std::vector{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(weightsInto(capped, 4), (std::vector{0.5f, 1.0f, 1.5f}));

    SynapseGraph atCap = graph();
    // A mean equal to the cap is left alone; it has to be exceeded.
    EXPECT_EQ(plasticity.applyHomeostasisCap(atCap, {true, 2.0}), 0u);
    EXPECT_EQ(weightsInto(atCap, 3), (std::vector{2.0f, 2.0f, 2.0f}));
    // The first field switches the cap on. While it is false, even a limit far below the mean
    // changes nothing.
    EXPECT_EQ(plasticity.applyHomeostasisCap(atCap, {false, 0.1}), 0u);
    EXPECT_EQ(weightsInto(atCap, 4), (std::vector{1.0f, 2.0f, 3.0f}));

    for (const double bad : {0.0, -1.0, kNan, kInf}) {
        EXPECT_EQ(errorOf<InvalidPlasticity>([&] {
                      plasticity.applyHomeostasisCap(atCap, {true, bad});
                  }),
                  "homeostasis cap must be finite and > 0");
    }
}

// The cap keeps each neuron's incoming sum and looks again only at neurons whose weights changed; over
// windows of random weight writes it must scale exactly what a pass over the whole graph scales.
TEST(PlasticityTraces, HomeostasisOverChangedNeuronsMatchesAWholeGraphPass) {
    constexpr NodeId kNodes = 40;
    std::vector<Synapse> synapses;
    std::mt19937_64 random(3);
    std::uniform_int_distribution<NodeId> node(0, kNodes - 1);
    std::uniform_real_distribution<float> weight(0.05f, 0.9f);
    for (int i = 0; i < 400; ++i) {
        // The order in which these arguments draw numbers is up to the compiler, so the graph may
        // differ between builds. The comparison holds regardless, because both graphs are built
        // from this one list.
        synapses.push_back(synapse(node(random), node(random), weight(random)));
    }
    SynapseGraph incremental(kNodes, synapses);
    SynapseGraph whole(kNodes, synapses);
    // Lives through all windows and so carries its sums from one to the next, unlike `fresh`
    // below, which is made anew in each window and has to look at the whole graph.
    PlasticityTraces kept = traces(kNodes);
    // Both bounds are inclusive, hence size - 1.
    std::uniform_int_distribution<EdgeId> edge(0, synapses.size() - 1);
    std::uint64_t scaledTotal = 0;
    for (int window = 0; window < 60; ++window) {
        for (int write = 0; write < 25; ++write) {
            const EdgeId e = edge(random);
            // Weights reach up to about 1.44 and average about 0.76, above both caps, so the
            // writes keep pushing neurons over the limit.
            const float w = weight(random) * 1.6f;
            incremental.setWeightMagnitude(e, w);
            whole.setWeightMagnitude(e, w);
        }
        // The cap moves now and then; a changed cap looks at every neuron again.
        const HomeostasisCap cap{true, window % 20 < 10 ? 0.5 : 0.45};
        PlasticityTraces fresh = traces(kNodes);
        const std::uint64_t scaled = kept.applyHomeostasisCap(incremental, cap);
        ASSERT_EQ(scaled, fresh.applyHomeostasisCap(whole, cap)) << "window " << window;
        scaledTotal += scaled;
        for (EdgeId e = 0; e < synapses.size(); ++e) {
            // Exact float equality: a kept sum that drifted by rounding enough to alter a factor
            // would fail here.
            ASSERT_EQ(incremental.synapse(e).weight, whole.synapse(e).weight) << "window " << window;
        }
    }
    // Guards against a run in which no neuron was ever scaled and both sides agreed on doing
    // nothing.
    EXPECT_GT(scaledTotal, 0u);
}

// --- "JORVPLS1" blob ----------------------------------------------------------------------------------

void le(Blob& out, std::uint64_t value, int width = 8) {
    // Writes the lowest byte first, whatever the byte order of the machine. Width must be at most
    // 8, as a shift by 64 bits or more is undefined. A zero value with an odd width serves as
    // padding.
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void f64(Blob& out, double value) {
    std::uint64_t bits = 0;
    // Copies the bit pattern, so the value is stored exactly and not converted to an integer.
    std::memcpy(&bits, &value, 8);
    le(out, bits);
}

TEST(PlasticityTracesBlob, SavesTracesAndPendingSpikesAsGolden) {
    const SynapseGraph graph(2, {synapse(0, 1)});
    PlasticityTraces plasticity = traces(2);
    collect(plasticity, graph, {{2 * kMs, 0}});
    // Recorded but not collected, so it has to appear in the blob as a pending spike and leave the
    // traces untouched.
    plasticity.recordSpike(1, 3 * kMs);

    Blob expected;
    for (const char c : std::string("JORVPLS1")) {
        expected.push_back(static_cast<std::uint8_t>(c));
    }
    le(expected, 2);
    f64(expected, 1.0);  // neuron 0: pre, post, slow, last update, last spike
    f64(expected, 1.0);
    // The slow trace stays 0 even though neuron 0 spiked: both rule sets are of kind pair, and the
    // product rule is the one that uses it.
    f64(expected, 0.0);
    le(expected, 2 * kMs);
    le(expected, 2 * kMs);
    f64(expected, 0.0);  // neuron 1, brought up to the spike of neuron 0
    f64(expected, 0.0);
    f64(expected, 0.0);
    le(expected, 2 * kMs);
    le(expected, 0);
    le(expected, 1);  // pending spikes
    // A pending spike is stored as its time, then its neuron.
    le(expected, 3 * kMs);
    le(expected, 1);
    le(expected, 0);  // candidate updates
    EXPECT_EQ(plasticity.saveCheckpoint(), expected);
}

// A blob of two zero traces and one candidate update whose every field is set.
Blob blobWithCandidate() {
    Blob b;
    for (const char c : std::string("JORVPLS1")) {
        b.push_back(static_cast<std::uint8_t>(c));
    }
    le(b, 2);
    // Two traces of five 8-byte fields each, 40 bytes per neuron, all zero.
    b.resize(b.size() + 2 * 40, 0);
    le(b, 0);
    le(b, 1);
    le(b, 7);                                     // 0: edge
    // Negative times are stored in two's complement, and the cast to unsigned keeps those bits.
    le(b, static_cast<std::uint64_t>(-5 * kMs));  // 8: time
    le(b, 1, 1);                                  // 16: side
    // Fills the one-byte side up to 8 bytes, so that the delta starts at offset 24.
    le(b, 0, 7);
    f64(b, -0.25);  // 24: delta
    le(b, 7);       // 32: context edge
    le(b, 1);       //     presynaptic
    le(b, 0);       //     postsynaptic
    le(b, static_cast<std::uint64_t>(-5 * kMs));
    le(b, 11);    //     presynaptic last spike
    le(b, 12);    //     postsynaptic last spike
    f64(b, 0.5);  //    weight
    f64(b, 0.75);
    f64(b, 1.5);
    f64(b, 2.5);
    le(b, 1, 1);  // 112: inhibitory
    le(b, 2, 1);  //      rule kind
    le(b, 1, 1);  //      side
    // Three one-byte fields and five zero bytes complete the record at 120 bytes.
    le(b, 0, 5);
    return b;
}

TEST(PlasticityTracesBlob, RestoresCandidateUpdatesFromTheirPaddedRecords) {
    const Blob bytes = blobWithCandidate();
    // In order: magic, neuron count, two traces, pending spike count, update count and one update
    // record, 232 bytes together.
    ASSERT_EQ(bytes.size(), 8u + 8 + 80 + 8 + 8 + 120);
    PlasticityTraces plasticity = traces(2);
    ASSERT_TRUE(plasticity.loadCheckpoint(bytes));
    ASSERT_EQ(plasticity.candidateUpdates().size(), 1u);
    const PlasticityUpdate& u = plasticity.candidateUpdates()[0];
    // Edge 7 is accepted although there are just two neurons; loading gets no graph to compare
    // edge ids with.
    EXPECT_EQ(u.edge, 7u);
    EXPECT_EQ(u.time, -5 * kMs);
    EXPECT_EQ(u.side, UpdateSide::postsynaptic);
    EXPECT_EQ(u.delta, -0.25);
    EXPECT_EQ(u.context.presynaptic, 1u);
    EXPECT_EQ(u.context.postsynapticLastSpike, 12);
    EXPECT_EQ(u.context.postsynapticPhase, 2.5);
    EXPECT_EQ(u.context.inhibitory, 1);
    EXPECT_EQ(u.context.ruleKind, PlasticityRuleKind::product);
    // Saving must write the padding as zeros as well, or the bytes would differ from those loaded.
    EXPECT_EQ(plasticity.saveCheckpoint(), bytes);
}

TEST(PlasticityTracesBlob, RefusesForeignOrDamagedBlobsAndKeepsItsState) {
    const SynapseGraph graph(3, {synapse(0, 1)});
    PlasticityTraces source = traces(3);
    collect(source, graph, {{1 * kMs, 0}});
    source.recordSpike(2, 2 * kMs);
    const Blob good = source.saveCheckpoint();
    // Skips the magic, the neuron count, three traces, the pending spike count and the spike's
    // time: byte 152. The count itself starts 16 bytes earlier, at 136.
    const std::size_t spikeNeuronAt = 8 + 8 + 3 * 40 + 8 + 8;

    Blob beyond = good;
    // The stored neuron is 2, the last valid one; 3 is the first beyond a network of three.
    beyond[spikeNeuronAt] = 3;
    Blob trailing = good;
    trailing.push_back(0);
    Blob oversized = good;
    oversized[spikeNeuronAt - 16] = 2;  // two pending spikes claimed, one stored
    const struct {
        const char* what;
        std::uint64_t neurons;
        Blob bytes;
    } cases[] = {
        {"another neuron count", 4, good},
        {"a pending spike beyond the neurons", 3, beyond},
        {"more pending spikes than stored", 3, oversized},
        {"a byte after the updates", 3, trailing},
    };
    for (const auto& c : cases) {
        PlasticityTraces reader = traces(c.neurons);
        // State is compared through its saved form, so a load that fails late, as with the
        // trailing byte, must not have replaced anything by then.
        const Blob before = reader.saveCheckpoint();
        EXPECT_FALSE(reader.loadCheckpoint(c.bytes)) << c.what;
        EXPECT_EQ(reader.saveCheckpoint(), before) << c.what;
    }

    PlasticityTraces reader = traces(3);
    Testing::expectEveryPrefixRefused(
        good, [&](std::span<const std::uint8_t> prefix) { return reader.loadCheckpoint(prefix); },
        [&] { return reader.saveCheckpoint(); });
    // The reader that refused all the prefixes still takes the complete blob.
    ASSERT_TRUE(reader.loadCheckpoint(good));
    EXPECT_EQ(reader.saveCheckpoint(), good);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
