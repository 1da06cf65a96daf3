/*
 * Drives a Recorder by hand with made-up events, spikes and sample views, and checks what it keeps
 * and what it refuses. Inputs build up per-neuron sums and return traces, spikes build up bins,
 * and observing a sample event writes the requested columns into a new sample and restarts the
 * sums and bins. Spikes and observed events also name a cause, which must already be in the
 * recorder's cause map, so the order of calls matters in the cause tests. The helpers fill in the
 * few fields a test needs and leave the rest at their defaults.
 */
#include "jorv/recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr ModelTime kMs = 1'000'000;
// Value-initialised, so it compares equal to the cause the recorder stores for a handle that
// starts a chain.
constexpr CauseRef kNoCause{};

// The given list replaces the default features instead of adding to them: a spec made with the
// spike bin alone records no membrane column. Empty time constants mean no return traces.
RecordSpec specWith(std::vector<std::uint8_t> features, std::vector<ModelTime> traceConstants = {}) {
    RecordSpec spec;
    spec.features = std::move(features);
    spec.returnTraceTimeConstants = std::move(traceConstants);
    return spec;
}

// Some tests pass the kind as a bare number: 0 ends up in the excitatory or inhibitory sums by its
// sign, as a synaptic delivery does, and 3 ends up in the sensory sum.
JorvEvent eventOf(std::uint8_t kind, NodeId target, ModelTime time, double value, std::uint64_t handle = 0) {
    JorvEvent event;
    event.kind = kind;
    event.target = target;
    event.time = time;
    event.value = value;
    event.handle = handle;
    return event;
}

// A test that takes several samples passes a handle of its own for each one after the first, since
// observing an event files its cause under the event's handle.
JorvEvent sampleAt(ModelTime time, std::uint64_t handle = 0x7FFFFFFFFFFFFFFFULL) {
    return eventOf(EventKind::kObserverSample, 0, time, 0.0, handle);
}

// With the neuron count alone set, the view offers no columns, no oscillator bank and zero live
// synapses. Sums and bins are still sampled, because they come from the recorder and not from the
// view.
SampleView viewOf(std::uint64_t neurons) {
    SampleView view;
    view.neuronCount = neurons;
    return view;
}

CauseRef causeOf(std::uint64_t handle) {
    return {handle, true};
}

// The dynamic type of what `action` throws, so a test can tell a plain standard error from a substrate
// class derived from it.
template <typename Action>
const std::type_info& thrownType(Action action) {
    try {
        action();
    } catch (const std::exception& error) {
        // The reference is to a polymorphic class, so typeid gives the class actually thrown and
        // not std::exception. The type_info lives until the program ends, so returning a reference
        // to it outlives the exception.
        return typeid(error);
    }
    // Reached when nothing was thrown; void matches no exception class, so the caller's comparison
    // fails.
    return typeid(void);
}

TEST(Recorder, ConfigurationErrorsArePlainInvalidArguments) {
    const char* const timesMessage =
        "recorder explicit sample times must be positive and strictly increasing";
    // In turn: a repeat, a zero, a fall, a negative time, and a repeat that shows up after a valid
    // start.
    const std::vector<std::vector<ModelTime>> refused = {{5, 5}, {0, 10}, {10, 5}, {-1}, {1, 2, 2}};
    for (const auto& times : refused) {
        RecordSpec spec;
        spec.sampleTimes = times;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { Recorder recorder(spec); }), timesMessage);
        EXPECT_EQ(thrownType([&] { Recorder recorder(spec); }), typeid(std::invalid_argument));
    }
    // No explicit times at all is valid, and so is the smallest positive time, 1.
    for (const auto& times : std::vector<std::vector<ModelTime>>{{}, {1}, {1, 2, 9}}) {
        RecordSpec spec;
        spec.sampleTimes = times;
        EXPECT_NO_THROW(Recorder recorder(spec));
    }
    // Both fields are wrong here, and the expected message shows that the interval is checked
    // before the times.
    RecordSpec negative;
    negative.sampleEvery = -1;
    negative.sampleTimes = {5, 5};
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { Recorder recorder(negative); }),
              "recorder sample interval must not be negative");
    EXPECT_EQ(thrownType([&] { Recorder recorder(negative); }), typeid(std::invalid_argument));

    const Recorder defaults{RecordSpec{}};
    EXPECT_TRUE(defaults.hasFeature(RecordFeature::kMembrane));
    EXPECT_FALSE(defaults.hasFeature(RecordFeature::kSpikeBin));
}

TEST(Recorder, ReturnTracesExistOnlyWithTimeConstantsAndKeepTheirNeuronCount) {
    Recorder without(specWith({RecordFeature::kExcitatoryInput}));
    without.ensureReturnTraces(3);
    // Input events must not create the traces either when the spec names no time constants.
    without.observeInputs(std::vector<JorvEvent>{eventOf(0, 1, 0, 1.0)}, 3);
    without.observe(sampleAt(kMs), viewOf(3), kNoCause);
    EXPECT_EQ(without.returnTraces(), nullptr);
    ASSERT_EQ(without.samples().size(), 1U);
    const RecordedSample& sample = without.samples()[0];
    EXPECT_TRUE(sample.returnTraceExcitatory.empty());
    EXPECT_TRUE(sample.returnTraceInhibitory.empty());
    EXPECT_TRUE(sample.returnTraceSensory.empty());

    // The feature list is empty, yet the traces exist: they depend on the time constants alone.
    Recorder with(specWith({}, {kMs}));
    with.ensureReturnTraces(3);
    ASSERT_NE(with.returnTraces(), nullptr);
    EXPECT_EQ(with.returnTraces()->neuronCount(), 3U);
    // Asking again with the same count is allowed and does nothing visible; a different count
    // throws, and keeps throwing on a second try.
    with.ensureReturnTraces(3);
    EXPECT_EQ(errorOf<std::logic_error>([&] { with.ensureReturnTraces(4); }),
              "recorder return trace neuron count changed");
    EXPECT_EQ(thrownType([&] { with.ensureReturnTraces(4); }), typeid(std::logic_error));
}

TEST(Recorder, SpikeBinsCountSpikesUpToEachSample) {
    Recorder recorder(specWith({RecordFeature::kSpikeBin}));
    // Spikes may arrive out of time order across neurons; a spike at a sample time counts in it.
    recorder.recordSpike(0, 7 * kMs, kNoCause, 0, nullptr);
    recorder.recordSpike(0, 3 * kMs, kNoCause, 0, nullptr);
    recorder.recordSpike(2, 5 * kMs, kNoCause, 0, nullptr);
    recorder.recordSpike(2, 5 * kMs, kNoCause, 0, nullptr);
    recorder.recordSpike(4, 1 * kMs, kNoCause, 0, nullptr);  // beyond the sampled neurons
    // Takes the spikes at 3 ms and 5 ms. The one at 7 ms was recorded first but must wait for the
    // 10 ms sample.
    recorder.observe(sampleAt(5 * kMs), viewOf(3), kNoCause);
    recorder.observe(sampleAt(10 * kMs, 0x8000000000000000ULL), viewOf(3), kNoCause);
    recorder.observe(sampleAt(11 * kMs, 0x8000000000000001ULL), viewOf(3), kNoCause);
    ASSERT_EQ(recorder.samples().size(), 3U);
    EXPECT_EQ(recorder.samples()[0].spikeBins, (std::vector<double>{1, 0, 2}));
    EXPECT_EQ(recorder.samples()[1].spikeBins, (std::vector<double>{1, 0, 0}));
    // Each spike is counted once, so with nothing new after 7 ms the bins are zero but still one
    // per neuron.
    EXPECT_EQ(recorder.samples()[2].spikeBins, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(recorder.samples()[1].time, 10 * kMs);
    EXPECT_TRUE(recorder.samples()[0].membrane.empty());
    // The spike of neuron 4 has no bin in a view of three neurons, yet it remains in the spike
    // list.
    EXPECT_EQ(recorder.spikes().size(), 5U);

    // Without spike recording the bins still count.
    RecordSpec quiet = specWith({RecordFeature::kSpikeBin});
    quiet.recordSpikes = 0;
    Recorder binsOnly(quiet);
    binsOnly.recordSpike(1, kMs, kNoCause, 0, nullptr);
    binsOnly.observe(sampleAt(kMs), viewOf(2), kNoCause);
    EXPECT_TRUE(binsOnly.spikes().empty());
    EXPECT_EQ(binsOnly.samples()[0].spikeBins, (std::vector<double>{0, 1}));
}

TEST(Recorder, InputsReachTheirCodeAndTraceChannel) {
    const struct {
        JorvEvent event;
        std::size_t sum;      // index into the code 7, 8, 9 sums; 3 for none
        std::size_t channel;  // return-trace channel; 3 for none
    } cases[] = {
        {eventOf(EventKind::kSynapticDelivery, 1, kMs, 0.25), 0, 0},
        {eventOf(EventKind::kSynapticDelivery, 1, kMs, 0.0), 0, 0},
        {eventOf(EventKind::kSynapticDelivery, 1, kMs, -0.5), 1, 1},
        {eventOf(EventKind::kSensoryInput, 1, kMs, 0.75), 2, 2},
        {eventOf(EventKind::kSensoryInput, 1, kMs, -0.75), 2, 2},
        {eventOf(EventKind::kPerturbation, 1, kMs, 0.5), 3, 3},
        {eventOf(EventKind::kSpontaneousCandidate, 1, kMs, 0.5), 3, 3},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so that sums and traces hold nothing but this one event.
        Recorder recorder(specWith({7, 8, 9}, {kMs}));
        // The traces were not set up beforehand, so this call must create them for two neurons;
        // the lookup below relies on that.
        recorder.observeInputs(std::vector<JorvEvent>{c.event}, 2);
        for (std::size_t which = 0; which < 3; ++which) {
            // The index 3 never equals a value of this loop, so an event marked with it must leave
            // all three sums at zero.
            const double expected = which == c.sum ? c.event.value : 0.0;
            EXPECT_EQ(recorder.inputSums()[which], (std::vector<double>{0.0, expected}))
                << int{c.event.kind} << " " << c.event.value;
        }
        // Sampled at the event's own time, so no decay has set in and the trace equals the input
        // value exactly, sign included.
        const ReturnTraceSample traces = recorder.returnTraces()->sample(1, kMs);
        for (std::size_t channel = 0; channel < 3; ++channel) {
            EXPECT_EQ(traces.channels[channel][0], channel == c.channel ? c.event.value : 0.0);
        }
    }

    // Only the codes asked for keep sums: a negative delivery goes to code 8 alone.
    Recorder partial(specWith({7, 8}));
    // A NaN delivery is neither excitatory nor inhibitory and joins no sum.
    partial.observeInputs(
        std::vector<JorvEvent>{eventOf(0, 0, kMs, -0.5), eventOf(3, 0, kMs, 2.0),
                               eventOf(0, 0, kMs, std::numeric_limits<double>::quiet_NaN())},
        1);
    EXPECT_EQ(partial.inputSums()[0], (std::vector<double>{0.0}));
    EXPECT_EQ(partial.inputSums()[1], (std::vector<double>{-0.5}));
    // Code 9 was not asked for, so its slot is empty rather than zero and the sensory 2.0 is
    // dropped.
    EXPECT_TRUE(partial.inputSums()[2].empty());

    Recorder outside(specWith({7}));
    EXPECT_EQ(
        errorOf<std::out_of_range>([&] {
            // With two neurons the valid targets are 0 and 1, so target 2 is the first one
            // outside.
            outside.observeInputs(std::vector<JorvEvent>{eventOf(0, 0, 0, 1.0), eventOf(0, 2, 0, 1.0)}, 2);
        }),
        "recorder input target is outside the network");
    EXPECT_EQ(thrownType([&] { outside.observeInputs(std::vector<JorvEvent>{eventOf(0, 2, 0, 1.0)}, 2); }),
              typeid(std::out_of_range));
    // Stays at 1.0 after the second refused call as well, because that batch fails on its first
    // event.
    EXPECT_EQ(outside.inputSums()[0], (std::vector<double>{1.0, 0.0}));  // the event before it stays
}

TEST(Recorder, ASampleHoldsTheRequestedColumnsAndRestartsTheSums) {
    // The ids are deliberately not ascending: the phase column below follows the bank's order, 3
    // and then 1.
    OscillatorBank bank({{3, 1.0, 0.0, 1.0}, {1, 0.5, 0.0, 1.0}});
    // Code 6 is left out of the list, and the spike bins of the sample stay empty.
    Recorder recorder(specWith({0, 1, 2, 3, 4, 5, 7, 8, 9}, {kMs, 2 * kMs}));
    recorder.ensureReturnTraces(2);
    // Neuron 0 gets 1.0 + 0.5 = 1.5 excitatory; neuron 1 gets -2.0 inhibitory and 3.0 sensory. The
    // sums ignore when an input came, while the traces decay from its time.
    recorder.observeInputs(std::vector<JorvEvent>{eventOf(0, 0, 0, 1.0), eventOf(0, 1, 0, -2.0),
                                                  eventOf(3, 1, kMs, 3.0), eventOf(0, 0, kMs, 0.5)},
                           2);

    const std::vector<double> membrane{0.1, 0.2};
    const std::vector<double> adaptation{1.0, 2.0};
    const std::vector<double> refractory{0.0, 500.0};
    const std::vector<double> pending{-1.0, 7e6};
    SampleView view = viewOf(2);
    view.membrane = membrane;
    view.adaptation = adaptation;
    view.refractoryRemaining = refractory;
    view.pendingCandidateTime = pending;
    view.bank = &bank;
    view.liveSynapses = 17;
    recorder.observe(sampleAt(2 * kMs), view, kNoCause);
    recorder.observe(sampleAt(3 * kMs, 0x8000000000000000ULL), viewOf(2), kNoCause);

    ASSERT_EQ(recorder.samples().size(), 2U);
    const RecordedSample& first = recorder.samples()[0];
    EXPECT_EQ(first.time, 2 * kMs);
    EXPECT_EQ(first.membrane, membrane);
    EXPECT_EQ(first.adaptation, adaptation);
    EXPECT_EQ(first.refractoryRemaining, refractory);
    EXPECT_EQ(first.pendingCandidateTime, pending);
    EXPECT_TRUE(first.spikeBins.empty());
    EXPECT_EQ(first.excitatoryInput, (std::vector<double>{1.5, 0.0}));
    EXPECT_EQ(first.inhibitoryInput, (std::vector<double>{0.0, -2.0}));
    EXPECT_EQ(first.sensoryInput, (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(first.oscillatorPhases,
              (std::vector<double>{bank.phaseAt(3, 2 * kMs), bank.phaseAt(1, 2 * kMs)}));
    EXPECT_EQ(first.synaptic, 17U);
    // Neuron-major: neuron 0's K values, then neuron 1's.
    const ReturnTraceBank& traces = *recorder.returnTraces();
    const ReturnTraceSample n0 = traces.sample(0, 2 * kMs);
    const ReturnTraceSample n1 = traces.sample(1, 2 * kMs);
    // The channel is the first index and the time constant the second, so each neuron contributes
    // its values for kMs and 2 * kMs side by side.
    EXPECT_EQ(first.returnTraceExcitatory, (std::vector<double>{n0.channels[0][0], n0.channels[0][1],
                                                                n1.channels[0][0], n1.channels[0][1]}));
    EXPECT_EQ(first.returnTraceInhibitory, (std::vector<double>{n0.channels[1][0], n0.channels[1][1],
                                                                n1.channels[1][0], n1.channels[1][1]}));
    EXPECT_EQ(first.returnTraceSensory,
              (std::vector<double>{0.0, 0.0, n1.channels[2][0], n1.channels[2][1]}));
    // The input came at 1 ms and the sample is at 2 ms, so with the first time constant of 1 ms
    // the exponent is -1. Exact equality needs the same portableExp that the traces use.
    EXPECT_EQ(n1.channels[2][0], portableExp(-1.0) * 3.0);

    // The second sample sees no new input, no bank and no columns in its view.
    const RecordedSample& second = recorder.samples()[1];
    EXPECT_EQ(second.excitatoryInput, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(second.sensoryInput, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(second.oscillatorPhases.empty());
    EXPECT_TRUE(second.membrane.empty());
    EXPECT_EQ(second.synaptic, 0U);
    // Taking a sample sets the sums to zero but keeps their size of one per neuron.
    EXPECT_EQ(recorder.inputSums()[0], (std::vector<double>{0.0, 0.0}));
}

TEST(Recorder, CauseChainsMustBeUnbroken) {
    Recorder recorder{RecordSpec{}};
    // An injected input starts a chain; a delivery scheduled by the spike it caused continues it.
    const std::vector<std::uint64_t> inputs{7, 9};
    // Files 7 and 9 as handles without a cause of their own. This has to come before any spike or
    // event that names them.
    recorder.recordInputCauses(inputs);
    recorder.recordSpike(0, kMs, causeOf(7), 0, nullptr);
    // Files handle 8 with cause 7, which is what lets the next spike name 8 as its cause.
    recorder.observe(eventOf(0, 1, 2 * kMs, 0.5, 8), viewOf(0), causeOf(7));
    recorder.recordSpike(1, 2 * kMs, causeOf(8), 0, nullptr);
    // A spike without a cause is accepted, since there is nothing to look up.
    recorder.recordSpike(1, 3 * kMs, kNoCause, 0, nullptr);
    EXPECT_EQ(recorder.spikes().size(), 3U);
    EXPECT_EQ(recorder.spikes()[1].cause, causeOf(8));
    ASSERT_NE(recorder.causeOf(8), nullptr);
    EXPECT_EQ(*recorder.causeOf(8), causeOf(7));
    EXPECT_EQ(*recorder.causeOf(7), kNoCause);
    // An unknown handle gives null, while a known chain start gives a pointer to an empty cause;
    // callers can tell the two apart.
    EXPECT_EQ(recorder.causeOf(42), nullptr);

    EXPECT_EQ(errorOf<BrokenCausalTrace>(
                  [&] { recorder.observe(eventOf(0, 1, 2 * kMs, 0.5, 10), viewOf(0), causeOf(5)); }),
              "recorder cause was never recorded");
    // The refused event must leave no entry behind, or a later spike could name 10 and continue a
    // broken chain.
    EXPECT_EQ(recorder.causeOf(10), nullptr);
    EXPECT_EQ(errorOf<BrokenCausalTrace>([&] { recorder.recordSpike(0, 4 * kMs, causeOf(42), 0, nullptr); }),
              "recorder spike cause 42 was never recorded");
    // The handle is 2^64 - 2 and has to be printed as unsigned; a signed conversion would show -2.
    EXPECT_EQ(errorOf<BrokenCausalTrace>(
                  [&] { recorder.recordSpike(0, 4 * kMs, causeOf(0xFFFFFFFFFFFFFFFEULL), 0, nullptr); }),
              "recorder spike cause 18446744073709551614 was never recorded");
    EXPECT_EQ(recorder.spikes().size(), 3U);

    // Without cause keeping nothing is checked or stored.
    RecordSpec loose;
    loose.recordCauses = 0;
    Recorder unchecked(loose);
    unchecked.observe(eventOf(0, 1, kMs, 0.5, 10), viewOf(0), causeOf(5));
    unchecked.recordSpike(0, kMs, causeOf(42), 3, nullptr);
    EXPECT_EQ(unchecked.causeOf(10), nullptr);
    ASSERT_EQ(unchecked.spikes().size(), 1U);
    EXPECT_EQ(unchecked.spikes()[0].tag, 3U);
}

TEST(Recorder, CauseMapListsAscendingWhateverTheInsertionOrder) {
    Recorder forward{RecordSpec{}};
    Recorder backward{RecordSpec{}};
    // 7919 and 1000 share no factor, so the 200 products give 200 different handles below 1000, in
    // scattered order: 0, 919, 838 and so on. The second recorder gets the same set backwards.
    for (std::uint64_t h = 0; h < 200; ++h) {
        forward.recordCause(h * 7919 % 1000, kNoCause);
        backward.recordCause((199 - h) * 7919 % 1000, kNoCause);
    }
    // The cause is handle 919, recorded above at h = 1. Handle 5000 exceeds all the others, so it
    // must be listed last.
    forward.recordCause(5000, causeOf(7919 % 1000));
    backward.recordCause(5000, causeOf(7919 % 1000));
    const auto listed = forward.causesByHandle();
    EXPECT_EQ(listed, backward.causesByHandle());
    ASSERT_EQ(listed.size(), 201U);
    for (std::size_t i = 1; i < listed.size(); ++i) {
        // Strictly less, so this rules out duplicates as well as disorder.
        EXPECT_LT(listed[i - 1].first, listed[i].first);
    }
    EXPECT_EQ(listed.back().second, causeOf(7919 % 1000));

    // A restore replaces the map, the spikes and the samples.
    Recorder restored{RecordSpec{}};
    restored.recordCause(1, kNoCause);
    restored.restoreRecords({RecordedSpike{2, 0, kMs, {}, causeOf(7919 % 1000)}}, {RecordedSample{}}, listed);
    EXPECT_EQ(restored.causesByHandle(), listed);
    // Handle 1 would need h = 679, which is outside the 200 steps, so its absence shows that the
    // old map was dropped and not merged.
    EXPECT_EQ(restored.causeOf(1), nullptr);
    EXPECT_EQ(restored.spikes().size(), 1U);
    EXPECT_EQ(restored.samples().size(), 1U);
}

TEST(Recorder, SpikePhasesComeFromTheNeuronsOscillators) {
    OscillatorBank bank({{1, 1.0, 0.0, 1.0}, {2, 0.5, 0.0, 1.0}});
    // Assigned as 2, then 1, against the bank's order of 1, then 2; the spike's phases must follow
    // the neuron's own order.
    bank.setNeuronOscillators(4, {2, 1});
    Recorder recorder{RecordSpec{}};
    recorder.recordSpike(4, 250 * kMs, kNoCause, 0, &bank);
    // Neuron 3 was given no oscillators, so its spike carries no phases even with a bank at hand.
    // Without a bank the same holds for neuron 4.
    recorder.recordSpike(3, 250 * kMs, kNoCause, 0, &bank);
    recorder.recordSpike(4, 250 * kMs, kNoCause, 0, nullptr);
    ASSERT_EQ(recorder.spikes().size(), 3U);
    EXPECT_EQ(recorder.spikes()[0].phases,
              (std::vector<PhaseReading>{{2, bank.phaseAt(2, 250 * kMs)}, {1, bank.phaseAt(1, 250 * kMs)}}));
    EXPECT_TRUE(recorder.spikes()[1].phases.empty());
    EXPECT_TRUE(recorder.spikes()[2].phases.empty());
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
