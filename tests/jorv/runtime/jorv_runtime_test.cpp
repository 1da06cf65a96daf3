/*
 * Tests the runtime from construction through its window hooks to the operations a caller uses.
 * The construction tests break or vary one option record and compare the exact error text or the
 * declared sample events. The hook tests either drive whole windows with advance or call a hook
 * directly with hand-made events, which lets them check one calculation without a simulation. The
 * operation tests check what input, gain changes and readouts accept, and when. Most tests build a
 * fresh runtime over a local backend, so no state passes from one test to another.
 */
#include "jorv/runtime/jorv_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "jorv/graph/causal_lineage_observer.hpp"
#include "jorv/runtime/learning_modulator.hpp"
#include "jorv_runtime_fixture.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::eyeChannel;
using Testing::fullOscillation;
using Testing::fullPlasticity;
using Testing::fullPrediction;
using Testing::kMs;
using Testing::makeRuntime;
using Testing::RuntimeOptions;
using Testing::ScriptedBackend;

// The window engine and the phase modulations hold pointers into the runtime.
static_assert(!std::is_copy_constructible_v<JorvRuntime> && !std::is_move_constructible_v<JorvRuntime>);
static_assert(!std::is_copy_assignable_v<JorvRuntime> && !std::is_move_assignable_v<JorvRuntime>);

// Pins both the messages and the order of the checks. Where a case breaks two options at once, the
// message shows which check ran first, so moving a check in the constructor can fail a case even
// though every check is still there.
TEST(JorvRuntimeConstruction, ChecksOptionsInOrder) {
    CpuWindowBackend backend;
    struct Case {
        const char* name;
        std::function<void(RuntimeOptions&)> spoil;
        const char* message;
    };
    // A second fault to plant beside the first. It must stay hidden behind the chemical and
    // homeostasis checks, but must itself hide the missing outcome neuron.
    const auto badRule = [](RuntimeOptions& o) { o.plasticity->excitatory.aPlus = NAN; };
    const std::vector<Case> cases = {
        {"chemical sensitivity before the rules",
         [&](RuntimeOptions& o) {
             o.plasticity->chemicalSensitivity = -1.0;
             badRule(o);
         },
         "chemical plasticity sensitivity must be finite and >= 0"},
        {"chemical maximum gain",
         [&](RuntimeOptions& o) {
             o.plasticity->chemicalMaximumGain = 0.5;
             badRule(o);
         },
         "chemical plasticity maximum gain must be finite and >= 1"},
        {"homeostasis cap right after the chemical checks",
         [&](RuntimeOptions& o) {
             o.plasticity->homeostasis.cap = 0.0;
             badRule(o);
         },
         "homeostasis cap must be finite and > 0"},
        {"rules before the outcome checks",
         [&](RuntimeOptions& o) {
             o.plasticity->outcomeNeurons.clear();
             badRule(o);
         },
         "plasticity amplitudes must be finite"},
        {"no outcome neuron", [](RuntimeOptions& o) { o.plasticity->outcomeNeurons.clear(); },
         "outcome eligibility requires at least one outcome neuron"},
        {"outcome neuron outside",
         [](RuntimeOptions& o) {
             // Neuron 1 is valid and 4 is one past the last id, so the check has to look beyond
             // the first entry.
             o.plasticity->outcomeNeurons = {1, 4};
         },
         "outcome eligibility neuron is outside the graph"},
        {"short remap",
         [](RuntimeOptions& o) {
             // The chain has three edges, so two entries leave edge 2 without a target.
             o.plasticity->outcomeEdgeRemap = {0, 1};
         },
         "outcome edge remap must cover the complete EdgeId domain"},
        {"remap outside",
         [](RuntimeOptions& o) {
             // The length is right here, but live edge ids end at 2, so the value 3 names no edge.
             o.plasticity->outcomeEdgeRemap = {0, 3, 1};
         },
         "outcome edge remap names a non-live edge"},
        {"recorder after plasticity", [](RuntimeOptions& o) { o.record->sampleEvery = -1; },
         "recorder sample interval must not be negative"},
        {"channel target before prediction",
         [](RuntimeOptions& o) {
             // Both this target and the sensitivity below are bad; the channel message has to win.
             o.channels[0].targets = {4};
             o.prediction->plasticitySensitivity = NAN;
         },
         "runtime input channel target is outside the graph"},
        {"prediction sensitivity", [](RuntimeOptions& o) { o.prediction->plasticitySensitivity = -0.1; },
         "prediction plasticity sensitivity must be finite and >= 0"},
        {"predictor count", [](RuntimeOptions& o) { o.prediction->predictors.resize(2); },
         "runtime prediction channel and predictor counts differ"},
        {"prediction target", [](RuntimeOptions& o) { o.prediction->channels[0].targets = {9}; },
         "runtime prediction target is outside the graph"},
        {"phase bindings last", [](RuntimeOptions& o) { o.oscillation->bindings.pop_back(); },
         "runtime phase bindings do not match the neuron count"},
    };
    for (const Case& c : cases) {
        // Starts from a fresh, valid record for each case, so one case's damage cannot reach the
        // next.
        RuntimeOptions options = Testing::everyFeature();
        c.spoil(options);
        EXPECT_EQ(Core::Testing::errorOf<std::invalid_argument>([&] { makeRuntime(backend, options); }),
                  c.message)
            << c.name;
    }
}

TEST(JorvRuntimeConstruction, DeclaresEachSampleTimeBelowTheHorizonOnce) {
    CpuWindowBackend backend;
    struct Case {
        const char* name;
        ModelTime every;
        std::vector<ModelTime> explicitTimes;
        std::vector<ModelTime> expected;
    };
    // With the 100 ms horizon, a 40 ms period gives 40 and 80 ms. The explicit 40 ms coincides
    // with the first and is declared once, while 50 ms lands between them in time order. There is
    // no sample at time 0, and a time equal to the horizon is left out, so a period of 100 ms
    // declares nothing.
    const std::vector<Case> cases = {
        {"every equal to the horizon", 100 * kMs, {}, {}},
        {"explicit at or after the horizon", 0, {50 * kMs, 100 * kMs, 200 * kMs}, {50 * kMs}},
        {"explicit equal to periodic", 40 * kMs, {40 * kMs, 50 * kMs}, {40 * kMs, 50 * kMs, 80 * kMs}},
    };
    for (const Case& c : cases) {
        RuntimeOptions options;
        options.record = RecordSpec{};
        options.record->sampleEvery = c.every;
        options.record->sampleTimes = c.explicitTimes;
        const auto runtime = makeRuntime(backend, options);
        std::vector<ModelTime> declared;
        for (const JorvEvent& e : runtime->engine().observerEvents()) {
            EXPECT_EQ(e.kind, EventKind::kObserverSample);
            declared.push_back(e.time);
        }
        EXPECT_EQ(declared, c.expected) << c.name;
    }
}

TEST(JorvRuntimeConstruction, PeriodicSamplesNeverOverflowNearTheLargestHorizon) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.horizon = std::numeric_limits<ModelTime>::max();
    options.record = RecordSpec{};
    // Three such periods come to two more than the largest 64-bit signed time. The first two
    // samples fit below the horizon, but adding the period once more would overflow, so the loop
    // that declares samples has to stop before that addition.
    options.record->sampleEvery = options.horizon / 3 + 1;
    const auto runtime = makeRuntime(backend, options);
    EXPECT_EQ(runtime->engine().observerEvents().size(), 2u);
}

TEST(JorvRuntimeConstruction, MillisecondConversionBounds) {
    EXPECT_EQ(millisecondsToModelTime(40), 40'000'000);
    EXPECT_EQ(millisecondsToModelTime(9'223'372'036'854), 9'223'372'036'854'000'000);
    EXPECT_EQ(millisecondsToModelTime(-9'223'372'036'854), -9'223'372'036'854'000'000);
    // One millisecond beyond the last values that convert. Multiplied by 1,000,000, the positive
    // one exceeds the 64-bit maximum by 224,193, so the conversion must throw rather than wrap,
    // and likewise on the negative side.
    for (const std::int64_t ms : {std::int64_t{9'223'372'036'855}, std::int64_t{-9'223'372'036'855}}) {
        EXPECT_EQ(Core::Testing::errorOf<TimeOverflow>([&] { millisecondsToModelTime(ms); }),
                  "JORV model time conversion overflow");
    }
}

TEST(JorvRuntimeConstruction, AccessorsTheEngineFromArtifactsReads) {
    CpuWindowBackend backend;
    auto runtime = makeRuntime(backend, Testing::everyFeature());
    EXPECT_EQ(runtime->horizon(), 100 * kMs);
    EXPECT_EQ(runtime->currentTime(), 0);
    runtime->advance(7 * kMs);
    EXPECT_EQ(runtime->currentTime(), 7 * kMs);
    EXPECT_EQ(runtime->findPredictionChannel("surprise"), std::optional<std::size_t>(0));
    EXPECT_EQ(runtime->findPredictionChannel("other"), std::nullopt);
    // The pointer is null for a runtime built without options, as checked below, so a caller has
    // to test it before use.
    ASSERT_NE(runtime->learningControl(), nullptr);
    runtime->learningControl()->setGateEnabled(false);
    EXPECT_FALSE(runtime->learningControl()->gateEnabled());
    EXPECT_EQ(makeRuntime(backend)->learningControl(), nullptr);
    EXPECT_EQ(makeRuntime(backend)->findPredictionChannel("surprise"), std::nullopt);
}

// Checks that a hook pointer stays null until a feature needs it. A plain runtime has none, a
// spike observer brings in commit and observer but not prepare, and prediction brings in prepare
// alone.
TEST(JorvRuntimeHooks, WiresOnlyTheHooksItsFeaturesNeed) {
    CpuWindowBackend backend;
    auto plain = makeRuntime(backend);
    const WindowEngine& engine = plain->engine();
    EXPECT_EQ(engine.prepareHook(), nullptr);
    EXPECT_EQ(engine.commitHook(), nullptr);
    EXPECT_EQ(engine.observerHook(), nullptr);

    CausalLineageObserver observer(16);
    plain->setSpikeObserver(&observer);
    // The observer arrives after construction, when the hooks were already checked to be null, so
    // the wiring runs again before the hooks are compared.
    plain->wireWindowHooks();
    EXPECT_EQ(engine.prepareHook(), nullptr);
    EXPECT_EQ(engine.commitHook(), plain.get());
    EXPECT_EQ(engine.observerHook(), plain.get());
    EXPECT_TRUE(plain->supportsResidentCommit());

    RuntimeOptions prediction;
    prediction.prediction = fullPrediction();
    auto predicting = makeRuntime(backend, prediction);
    EXPECT_EQ(predicting->engine().prepareHook(), predicting.get());
    EXPECT_EQ(predicting->engine().commitHook(), nullptr);
    EXPECT_EQ(predicting->engine().observerHook(), nullptr);
}

TEST(JorvRuntimeHooks, ResidentCommitReportsToTheObserverOrRefusesIncompatibleHooks) {
    CpuWindowBackend backend;
    CausalLineageObserver observer(16);
    auto plain = makeRuntime(backend);
    plain->setSpikeObserver(&observer);
    plain->wireWindowHooks();
    // This delivery gets handle 40 and is paired below with parent 7. The observer must be able to
    // answer for 40 afterwards, which shows that the commit passed the pair on unchanged.
    JorvEvent delivery = Testing::eventAt(2 * kMs, 1, EventKind::kSynapticDelivery);
    delivery.handle = 40;
    const FireRecord fire{kMs, 0, kNoCauseHandle};
    const DeliveryCause cause{delivery, 7};
    // Called directly, without advance, so the single committed window counted below can come only
    // from this call.
    plain->commitResident(kMs, 2 * kMs, std::span(&fire, 1), std::span(&cause, 1));
    ASSERT_NE(observer.causeOf(40), nullptr);
    EXPECT_EQ(observer.causeOf(40)->parent, 7u);
    EXPECT_EQ(observer.delivered().size(), 1u);
    EXPECT_EQ(plain->committedWindows(), 1u);

    RuntimeOptions recording;
    recording.record = RecordSpec{};
    auto recorder = makeRuntime(backend, recording);
    recorder->setSpikeObserver(&observer);
    // An observer alone is compatible with a resident commit, but a recorder is not, even with the
    // same observer attached. A caller has to ask this first, because committing anyway throws a
    // logic_error.
    EXPECT_FALSE(recorder->supportsResidentCommit());
    EXPECT_EQ(Core::Testing::errorOf<std::logic_error>([&] { recorder->commitResident(0, kMs, {}, {}); }),
              "JORV resident commit has incompatible hooks");
}

TEST(JorvRuntimeHooks, WindowWithoutFiresStillLearnsAndCounts) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.plasticity = RuntimePlasticity{};
    // The cap is a quarter of the 2.0 weights this test gives the chain, so a homeostasis pass
    // must show up as a drop from 2.0 to 0.5.
    options.plasticity->homeostasis = {true, 0.5};
    options.channels = {eyeChannel()};
    auto runtime = makeRuntime(backend, options, Testing::chainGraph(2.0f));
    runtime->injectChannelInput("eye", kMs, 0.25);  // below threshold: no fire
    // The lone input makes one window in these 10 ms. It still has to be committed and counted,
    // because skipping windows without fires would also skip the homeostasis pass checked below.
    runtime->advance(10 * kMs);
    EXPECT_TRUE(runtime->fireLog().empty());
    EXPECT_EQ(runtime->committedWindows(), 1u);
    // Homeostasis ran: every neuron's one incoming weight was scaled down to the cap.
    for (EdgeId e = 0; e < 3; ++e) {
        EXPECT_FLOAT_EQ(runtime->engine().graph().synapse(e).weight, 0.5f) << e;
    }
}

TEST(JorvRuntimeHooks, SensoryInputDrivesAChainThatTheRecorderTracesBackToTheInput) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.record = RecordSpec{};
    options.channels = {eyeChannel()};
    auto runtime = makeRuntime(backend, options);
    // The value 1.0 exceeds the 0.5 threshold, and so does each delivery of weight 1.0, so one
    // input makes all four neurons fire once. The three 1 ms delays fit easily into the 20 ms
    // advance.
    const std::vector<std::uint64_t> handles = runtime->injectChannelInput("eye", kMs, 1.0);
    ASSERT_EQ(handles.size(), 1u);
    runtime->advance(20 * kMs);
    const Recorder& recorder = *runtime->recorder();
    ASSERT_EQ(recorder.spikes().size(), 4u);
    const RecordedSpike& last = recorder.spikes().back();
    EXPECT_EQ(last.neuron, 3u);
    // Walk neuron 3's cause chain back: three deliveries, then the input, which has no cause.
    CauseRef cause = last.cause;
    int links = 0;
    // The limit of 10 ends the loop if the recorded causes ever form a cycle; a correct chain
    // needs only 3 steps.
    while (cause.present && links < 10) {
        // A null result means the recorder does not know the handle, which is different from a
        // known handle whose cause is not present, as the input shows at the end. The check comes
        // first because the pointer is dereferenced below.
        ASSERT_NE(recorder.causeOf(cause.handle), nullptr);
        if (cause.handle == handles[0]) {
            break;
        }
        cause = *recorder.causeOf(cause.handle);
        // The walk starts at the delivery into neuron 3, then steps to the one into 2, the one
        // into 1 and finally the input, which makes 3 links. The break above keeps the input
        // itself from being counted.
        ++links;
    }
    EXPECT_EQ(cause.handle, handles[0]);
    EXPECT_EQ(links, 3);
    EXPECT_FALSE(recorder.causeOf(handles[0])->present);
}

TEST(JorvRuntimeHooks, LineageWalkStopsAfter256Lookups) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.plasticity = fullPlasticity();
    auto runtime = makeRuntime(backend, options);
    // A chain of 300 deliveries, each caused by the spike the previous one led to, and one input.
    std::uint64_t parent = kNoCauseHandle;
    // Handle 1 is the input and each later handle names the one before it as its parent, so
    // walking back from 300 passes 299 synaptic events.
    for (std::uint64_t handle = 1; handle <= 300; ++handle) {
        JorvEvent e =
            Testing::eventAt(kMs, 1, handle == 1 ? EventKind::kSensoryInput : EventKind::kSynapticDelivery);
        e.handle = handle;
        // Keeps the edge ids within the chain's 0 to 2. Ids repeat along the walk, so the 256
        // results expected below also show that duplicates are kept.
        e.edge = handle % 3;
        runtime->observeScheduled(e, parent);
        parent = handle;
    }
    // The asked handle counts as the first lookup, so the walk covers 300 down to 45 and stops
    // there, although 43 more deliveries precede it.
    EXPECT_EQ(runtime->lineageEdges(300).size(), 256u);
    EXPECT_EQ(runtime->lineageEdges(5).size(), 4u);  // 5..2 are synaptic, 1 is not
    EXPECT_TRUE(runtime->lineageEdges(1).empty());
    EXPECT_TRUE(runtime->lineageEdges(kNoCauseHandle).empty());
}

TEST(JorvRuntimeHooks, OutcomeRemapRedirectsLineageCredit) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.plasticity = fullPlasticity();
    // Indexed by the edge that made the delivery, and the entry is the edge to credit: the
    // delivery over edge 1 below must be credited to edge 2.
    options.plasticity->outcomeEdgeRemap = {2, 2, 0};
    auto runtime = makeRuntime(backend, options);
    JorvEvent e = Testing::eventAt(kMs, 1, EventKind::kSynapticDelivery);
    e.handle = 9;
    e.edge = 1;
    runtime->observeScheduled(e, kNoCauseHandle);
    EXPECT_EQ(runtime->lineageEdges(9), std::vector<EdgeId>{2});
}

// Compares the three ways to turn prediction errors into a plasticity factor. Two channels aim at
// neuron 1, so the results also show how their errors are combined.
TEST(JorvRuntimeHooks, LearningModulatorModes) {
    ErrorChannelSet errors;
    PredictionChannel channel;
    channel.name = "c";
    channel.targets = {1};
    errors.add(channel);
    channel.name = "d";
    errors.add(channel);
    ErrorObservation first;
    first.channel = 0;
    first.error = 0.5;
    ErrorObservation second = first;
    second.channel = 1;
    second.error = -0.25;
    // Puts the errors in place directly, so no window has to run. For neuron 1 the signed sum is
    // 0.5 - 0.25 = 0.25, and the sum of magnitudes is 0.5 + 0.25 = 0.75.
    errors.restoreObservations({first, second}, {0.5, 1.0});
    LearningContext post;
    post.postsynaptic = 1;
    post.side = UpdateSide::postsynaptic;
    // Differs from the first context only in its side, so any difference between the two results
    // comes from the sign that the side gives the error.
    LearningContext pre = post;
    pre.side = UpdateSide::presynaptic;
    LearningContext untargeted = post;
    untargeted.postsynaptic = 0;

    const auto surprise = learningModulator(errors, 2.0, PredictionPlasticityMode::surpriseGain);
    // This mode uses the magnitudes, so opposite errors add up instead of cancelling: 1 + 2 x 0.75
    // = 2.5. A neuron without a channel gets the neutral factor 1.
    EXPECT_DOUBLE_EQ(surprise(post), 1.0 + 2.0 * 0.75);
    EXPECT_DOUBLE_EQ(surprise(untargeted), 1.0);
    const auto credit = learningModulator(errors, 2.0, PredictionPlasticityMode::signedCredit);
    EXPECT_DOUBLE_EQ(credit(post), 1.5);  // 0.25 x 2 + 1
    // The presynaptic side subtracts: 1 - 2 x 0.25 = 0.5. With sensitivity 8 the same sum gives 1
    // - 2 = -1, which is held at 0 so that the factor never turns negative.
    EXPECT_DOUBLE_EQ(credit(pre), 0.5);
    EXPECT_DOUBLE_EQ(learningModulator(errors, 8.0, PredictionPlasticityMode::signedCredit)(pre), 0.0);
    const auto gate = learningModulator(errors, 2.0, PredictionPlasticityMode::signedErrorGate);
    // The gate has no base of 1: the postsynaptic side gets 2 x 0.25 = 0.5, and the presynaptic
    // side would be -0.5 and is cut to 0.
    EXPECT_DOUBLE_EQ(gate(post), 0.5);
    EXPECT_DOUBLE_EQ(gate(pre), 0.0);
    // In the two signed modes a NaN sensitivity gives a factor of 0 instead of passing NaN on to
    // the weights. A negative one is an error, as the last check shows.
    const auto nanGate = learningModulator(errors, NAN, PredictionPlasticityMode::signedErrorGate);
    EXPECT_EQ(nanGate(post), 0.0);
    EXPECT_EQ(learningModulator(errors, NAN, PredictionPlasticityMode::signedCredit)(post), 0.0);
    EXPECT_EQ(Core::Testing::errorOf<InvalidPrediction>([&] { learningModulator(errors, -1.0, {})(post); }),
              "plasticity sensitivity must be finite and >= 0");
}

TEST(JorvRuntimeHooks, PrepareAddsThePredictionDriveAndItsBound) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.prediction = fullPrediction();  // strength -0.5, clamp 1 on neuron 3
    auto runtime = makeRuntime(backend, options);
    ErrorObservation observation;
    observation.error = 0.375;
    runtime->errorChannels()->restoreObservations({observation}, {0.5, 1.0});
    // Neuron 2 has no prediction channel and must keep a zero phase, while neuron 3 takes the
    // drive.
    std::vector<WindowWork> works(2);
    works[0].neuron = 2;
    works[1].neuron = 3;
    runtime->prepareWindow(kMs, 2 * kMs, works, runtime->engine().graph());
    EXPECT_EQ(works[0].phase.base, 0.0);
    EXPECT_EQ(works[0].phase.bound, 0.0);
    EXPECT_EQ(works[1].phase.base, 0.375 * -0.5);
    // The bound is the largest drive the channel can give, clamp 1 times the magnitude 0.5 of the
    // strength. It does not follow the current drive, whose magnitude is only 0.1875.
    EXPECT_EQ(works[1].phase.bound, 0.5);
}

TEST(JorvRuntimeHooks, SamplesCarryTheStateColumnsTheRecorderAsksFor) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.record = RecordSpec{};
    options.record->features = {RecordFeature::kMembrane, RecordFeature::kAdaptation,
                                RecordFeature::kRefractoryRemaining, RecordFeature::kPendingCandidateTime};
    auto runtime = makeRuntime(backend, options);
    std::vector<Kernel::State> states(2);
    states[0].membrane = 0.25;
    states[0].adaptation = 0.125;
    // The sample is taken at 10 ms, so 5 ns remain for the first neuron. The second one's period
    // ended at 9 ms and must be reported as 0, not as a negative remainder.
    states[0].refractory_until = 10 * kMs + 5;
    states[1].refractory_until = 9 * kMs;
    JorvEvent sample;
    sample.time = 10 * kMs;
    sample.kind = EventKind::kObserverSample;
    sample.handle = 77;
    // Shorter than the states on purpose: the neuron without an entry is recorded as -1, while the
    // first keeps its absolute time of 12 ms rather than the time left.
    const std::vector<std::int64_t> pending = {12 * kMs};
    runtime->observeSampleDetailed(sample, states, pending, runtime->engine().graph());
    ASSERT_EQ(runtime->recorder()->samples().size(), 1u);
    const RecordedSample& recorded = runtime->recorder()->samples()[0];
    EXPECT_EQ(recorded.membrane, (std::vector<double>{0.25, 0.0}));
    EXPECT_EQ(recorded.adaptation, (std::vector<double>{0.125, 0.0}));
    EXPECT_EQ(recorded.refractoryRemaining, (std::vector<double>{5.0, 0.0}));
    EXPECT_EQ(recorded.pendingCandidateTime, (std::vector<double>{12.0 * kMs, -1.0}));
}

TEST(JorvRuntimeOperations, PopulationInputChecksElementByElement) {
    CpuWindowBackend backend;
    auto runtime = makeRuntime(backend);
    // Neuron 7 is outside the graph and stands last, so the first two elements pass before the
    // call fails.
    const std::vector<NodeId> targets = {0, 1, 7};
    const std::vector<float> values = {0.25f, 0.5f, 0.75f};
    EXPECT_EQ(Core::Testing::errorOf<InvalidModality>(
                  [&] { runtime->applyPopulationInput(targets, 0, std::span(values).first(2), 0, 1.0); }),
              "population input width differs from target width");
    // Each tuple breaks one of time, delay and gain and leaves the other two valid. The invalid
    // target does not show in the message, so these checks run before the elements are looked at.
    for (const auto& [time, delay, gain] :
         {std::tuple{ModelTime{-1}, ModelTime{0}, 1.0}, std::tuple{ModelTime{0}, ModelTime{-1}, 1.0},
          std::tuple{ModelTime{0}, ModelTime{0}, double(INFINITY)}}) {
        // Captured by copy: clang before 16 cannot capture structured bindings by reference.
        EXPECT_EQ(Core::Testing::errorOf<InvalidModality>([&, time = time, delay = delay, gain = gain] {
                      runtime->applyPopulationInput(targets, time, values, delay, gain);
                  }),
                  "population input has invalid timing or gain");
    }
    // Elements are checked and queued one at a time, with no rollback. A caller who catches the
    // error and retries the whole list would therefore queue the leading elements twice.
    const std::uint64_t before = runtime->engine().store().nextSequence();
    EXPECT_EQ(Core::Testing::errorOf<InvalidModality>(
                  [&] { runtime->applyPopulationInput(targets, kMs, values, 0, 2.0); }),
              "population input contains an invalid target or value");
    EXPECT_EQ(runtime->engine().store().nextSequence(), before + 2);  // elements 0 and 1 stay queued

    const std::vector<NodeId> one = {1};
    const std::vector<float> value = {0.5f};
    // Five below the largest time, so a delay of 6 overflows by exactly one, while a delay of 0 is
    // accepted at the end even though the time lies far beyond the horizon.
    const ModelTime late = std::numeric_limits<ModelTime>::max() - 5;
    EXPECT_EQ(Core::Testing::errorOf<TimeOverflow>(
                  [&] { runtime->applyPopulationInput(one, late, value, 6, 1.0); }),
              "JORV model time overflow");
    // Uses the same overflowing time and delay, but the bad target is reported instead: an
    // element's target is checked before its time is added up.
    const std::vector<NodeId> badFirst = {9, 1};
    const std::vector<float> two = {0.5f, 0.5f};
    EXPECT_EQ(Core::Testing::errorOf<InvalidModality>(
                  [&] { runtime->applyPopulationInput(badFirst, late, two, 6, 1.0); }),
              "population input contains an invalid target or value");
    EXPECT_EQ(runtime->applyPopulationInput(one, late, value, 0, 1.0).size(), 1u);
}

// The windows up to the boundary at or after the current time have run: an input timed before it is
// refused even when the event store is empty and would not notice.
TEST(JorvRuntimeOperations, InputBeforeTheNextWindowBoundaryIsRefusedWhateverTheStoreHolds) {
    CpuWindowBackend backend;
    auto runtime = makeRuntime(backend);
    const std::vector<NodeId> one = {1};
    const std::vector<float> value = {0.5f};
    // Gives the advance an event to consume, so that the store is empty when the late input
    // arrives.
    runtime->applyPopulationInput(one, 0, value, 0, 1.0);
    runtime->advance(5 * kMs);
    EXPECT_EQ(Core::Testing::errorOf<LookaheadViolation>(
                  [&] { runtime->applyPopulationInput(one, 3 * kMs, value, 0, 1.0); }),
              "input at 3000000 ns precedes the window boundary 5000000 ns the runtime has advanced to");
    runtime->applyPopulationInput(one, 5 * kMs, value, 0, 1.0);
    // Stops in the middle of a window. The boundary rounds up to 6 ms, so an input at 5.7 ms is
    // refused although it is later than the current time of 5.5 ms, and one at exactly 6 ms is
    // accepted.
    runtime->advance(5 * kMs + kMs / 2);
    EXPECT_EQ(Core::Testing::errorOf<LookaheadViolation>(
                  [&] { runtime->applyPopulationInput(one, 5 * kMs + 7 * kMs / 10, value, 0, 1.0); }),
              "input at 5700000 ns precedes the window boundary 6000000 ns the runtime has advanced to");
    EXPECT_EQ(runtime->applyPopulationInput(one, 6 * kMs, value, 0, 1.0).size(), 1u);
}

TEST(JorvRuntimeOperations, PopulationInputEventsCarryIndexTargetAndScaledValue) {
    CpuWindowBackend backend;
    RuntimeOptions options;
    options.record = RecordSpec{};
    auto runtime = makeRuntime(backend, options);
    const std::vector<NodeId> targets = {2, 0};
    const std::vector<float> values = {0.1f, 0.25f};
    const std::vector<std::uint64_t> handles =
        runtime->applyPopulationInput(targets, 3 * kMs, values, kMs, 2.0);
    ASSERT_EQ(handles.size(), 2u);
    // Registered as causes without a parent.
    for (const std::uint64_t h : handles) {
        ASSERT_NE(runtime->recorder()->causeOf(h), nullptr);
        EXPECT_FALSE(runtime->recorder()->causeOf(h)->present);
    }
    std::vector<JorvEvent> pending;
    ModelTime start = 0;
    ModelTime end = 0;
    // Reads the queued events straight from the store, without advancing, so they can be compared
    // before any neuron consumes them.
    ASSERT_TRUE(runtime->engine().store().nextWindow(100 * kMs, pending, start, end));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].time, 4 * kMs);
    // The source encodes the position in the input list, not the neuron: element 0 aims at neuron
    // 2.
    EXPECT_EQ(pending[0].source, kInputSourceBase + 0);
    EXPECT_EQ(pending[0].target, 2u);
    // The float is widened before the gain is applied. The exact comparison depends on this, since
    // 0.1f as a double is not the double 0.1.
    EXPECT_EQ(pending[0].value, static_cast<double>(0.1f) * 2.0);
    EXPECT_EQ(pending[1].source, kInputSourceBase + 1);
    EXPECT_EQ(pending[1].kind, EventKind::kSensoryInput);
}

TEST(JorvRuntimeOperations, ChannelInputNeedsChannels) {
    CpuWindowBackend backend;
    // Built without channels, so the error is about the runtime having none rather than about an
    // unknown name.
    auto runtime = makeRuntime(backend);
    EXPECT_EQ(Core::Testing::errorOf<InvalidModality>([&] { runtime->injectChannelInput("eye", 0, 1.0); }),
              "the runtime has no input channels");
}

TEST(JorvRuntimeOperations, EdgeGroupGainOnlyAtTheCurrentTime) {
    CpuWindowBackend backend;
    auto runtime = makeRuntime(backend);
    runtime->advance(5 * kMs);
    EXPECT_EQ(Core::Testing::errorOf<InvalidIntervention>(
                  [&] { runtime->setEdgeGroupGain(4 * kMs, "chain", 0.5); }),
              "edge group gain must change at the current model-time boundary");
    // This call and the next use the valid time of 5 ms, so the time check cannot hide the name or
    // range error they are meant to reach.
    EXPECT_EQ(
        Core::Testing::errorOf<InvalidIntervention>([&] { runtime->setEdgeGroupGain(5 * kMs, "nope", 0.5); }),
        "JORV edge group name is unknown");
    EXPECT_EQ(Core::Testing::errorOf<InvalidIntervention>(
                  [&] { runtime->setEdgeGroupGain(5 * kMs, "chain", 2.0); }),
              "edge group gain must be finite and in [0, 1]");
    runtime->setEdgeGroupGain(5 * kMs, "chain", 0.5);
    // The gain set for the group is read back through one of its member edges.
    EXPECT_EQ(runtime->engine().graph().edgeGain(1), 0.5);
}

TEST(JorvRuntimeOperations, ReadoutsAndSavesMaterializeResidentStateFirst) {
    ScriptedBackend backend;
    auto runtime = makeRuntime(backend);
    const auto materialized = [&] {
        // The scripted backend logs its calls by name, which lets the test check both how often
        // and how early this one happens.
        return std::count(backend.calls.begin(), backend.calls.end(), "materializeResident");
    };
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"fireLog", [&] { runtime->fireLog(); }},
        {"neuronStates", [&] { runtime->neuronStates(); }},
        {"setEdgeGroupGain", [&] { runtime->setEdgeGroupGain(0, "chain", 0.5); }},
        {"saveCheckpoint", [&] { runtime->saveCheckpoint(); }},
    };
    for (const auto& [name, operation] : operations) {
        // Drops what construction and earlier operations logged, so the count belongs to this
        // operation alone.
        backend.calls.clear();
        operation();
        EXPECT_EQ(materialized(), 1) << name;
        ASSERT_FALSE(backend.calls.empty());
        // Being called is not enough: anything read before this call would miss the state the
        // backend still holds.
        EXPECT_EQ(backend.calls.front(), "materializeResident") << name;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
