/*
 * Drives `processTargetWindow`, which advances one target through one time window, and compares
 * its results with hand-worked numbers. Most tests fill a `TargetWindow`, call `run()` and check
 * the returned state, spikes, counts and next candidate. A window covers times before its end
 * only, and whatever is left over, such as a later candidate or the random state, comes back in
 * the result for the caller to pass into the next call. The two long tests do that chaining over
 * many windows: one checks a firing rate, the other hashes every result into a digest. Many
 * comparisons are exact to the bit, so the order of floating-point operations is part of what is
 * tested.
 */
#include "jorv/kernel/target_window_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "jorv/kernel/stream_state_for_output.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Jorv::Kernel {
namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// Fills `aux` from the value by truncation, so that a hold given as 400.9 acts as a hold until
// 400.
WindowEvent eventAt(std::int64_t time, KernelEventKind kind, double value, std::uint64_t handle) {
    WindowEvent e;
    e.time = time;
    e.kind = kind;
    e.value = value;
    e.handle = handle;
    e.aux = truncateTowardZero(value);
    return e;
}

// Compares the doubles by bit pattern, which is stricter than == for zeros (0.0 and -0.0 differ)
// and lets a NaN equal an identical NaN. A state that was decayed and rounded back would still
// have to match in every bit.
bool sameBits(const State& a, const State& b) {
    const auto same = [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    };
    return same(a.membrane, b.membrane) && same(a.adaptation, b.adaptation) &&
           same(a.clearance, b.clearance) && a.last_update == b.last_update &&
           a.refractory_until == b.refractory_until && same(a.candidate_bound, b.candidate_bound);
}

// One call of the kernel: a target that never fires spontaneously unless a test says otherwise.
struct TargetWindow {
    State state;
    std::uint64_t rng = 12345;
    Neuron p;
    Firing f = silentFiring();
    std::vector<WindowEvent> events;
    // The end is exclusive: an event at exactly this time belongs to the next window.
    std::int64_t windowEnd = 1'000'000;
    std::int64_t horizon = 1'000'000'000;
    PhaseDrive drive;
    // -1 means that no candidate is pending; 0 is a valid time and cannot serve for that.
    std::int64_t pendingTime = -1;
    double pendingBound = 0.0;

    // With a hazard of zero no candidate arises and no random number is consumed, so a test can
    // expect the random state back unchanged.
    static Firing silentFiring() {
        Firing f;
        f.hazard = 0.0;
        return f;
    }

    // Being const, it leaves the inputs as they were. A test can change one field and run again
    // from the same starting state, but has to copy results back itself to continue in time.
    WindowResult run() const {
        return processTargetWindow(state, rng, p, f, events.data(), static_cast<std::uint32_t>(events.size()),
                                   windowEnd, horizon, drive, pendingTime, pendingBound);
    }
};

TEST(ProcessTargetWindow, EmptyWindowLeavesTheStateAlone) {
    TargetWindow w;
    w.state.membrane = 0.7;
    w.state.adaptation = 0.3;
    w.state.last_update = 100;
    const WindowResult r = w.run();
    // Even `last_update` stays at 100: an empty window does not advance the traces to its end, so
    // decay is applied in one step at the next event and not split at window borders.
    EXPECT_TRUE(sameBits(r.state, w.state));
    EXPECT_EQ(r.rng_state, w.rng);
    EXPECT_EQ(r.next_candidate_time, -1);
    EXPECT_EQ(r.spike_count, 0);
    EXPECT_EQ(r.processed_count + r.evaluated_count + r.accepted_count, 0);
    EXPECT_EQ(r.spike_overflow + r.bound_violation, 0);

    // A candidate of a later window passes through untouched, and so do events at or past the end.
    w.pendingTime = w.windowEnd + 5;
    w.pendingBound = 0.25;
    w.events = {eventAt(w.windowEnd, KernelEventKind::Force, 0.0, 1),
                eventAt(w.windowEnd + 9, KernelEventKind::Input, 5.0, 2)};
    const WindowResult later = w.run();
    EXPECT_EQ(later.next_candidate_time, w.windowEnd + 5);
    EXPECT_EQ(later.next_candidate_bound, 0.25);
    EXPECT_EQ(later.state.candidate_bound, 0.25);
    EXPECT_EQ(later.state.membrane, 0.7);
    EXPECT_EQ(later.processed_count, 0);
    EXPECT_EQ(later.spike_count, 0);
}

// Covers the tie between a pending candidate and an event at the same time. An input there changes
// the hazard, so the old candidate is dropped without being evaluated and a new one is drawn; a
// candidate event changes nothing, so the pending candidate is evaluated as usual.
TEST(ProcessTargetWindow, CandidateAtAnEventTimeIsRedrawnFromTheEvent) {
    TargetWindow w;
    w.f = Firing{};
    w.horizon = kMaxTime;
    w.pendingTime = 500;
    w.pendingBound = 1e6;  // an impossible-to-violate bound: acceptance would show as a spike
    w.events = {eventAt(500, KernelEventKind::Input, 0.25, 7)};

    const WindowResult r = w.run();
    EXPECT_EQ(r.evaluated_count, 0);
    EXPECT_EQ(r.processed_count, 1);
    EXPECT_EQ(r.state.membrane, 0.25);
    EXPECT_EQ(r.state.last_update, 500);

    // The new candidate is the one drawn from the event's time with the state after the event (at
    // 0.5 per second it lies far beyond this window).
    State after = w.state;
    // Repeats the kernel's order: traces are advanced to 500 first, then the input sets the
    // membrane, and only then is the candidate drawn. Drawing earlier would use the hazard from
    // before the input.
    advanceTracePair(after, w.p, 500);
    after.membrane = 0.25;
    std::uint64_t rng = w.rng;
    const CandidateDraw redrawn = drawCandidate(after, w.p, w.f, 500, w.horizon, 0.0, rng);
    ASSERT_TRUE(redrawn.found);
    // Needed for the comparisons below: a redrawn candidate inside the window would be evaluated
    // in the same call, and the result would then hold its successor.
    ASSERT_GE(redrawn.time, w.windowEnd);
    EXPECT_EQ(r.next_candidate_time, redrawn.time);
    EXPECT_EQ(r.next_candidate_bound, redrawn.bound);
    EXPECT_EQ(r.rng_state, rng);

    // The neuron's own candidate event does not redraw: its group is skipped and the candidate evaluated.
    w.events = {eventAt(500, KernelEventKind::Candidate, 1e6, 8)};
    const WindowResult own = w.run();
    EXPECT_EQ(own.evaluated_count, 1);
    // The one processed item is the evaluated candidate. The candidate event adds nothing, as the
    // next test shows with two such events and a count of 0.
    EXPECT_EQ(own.processed_count, 1);
    EXPECT_GE(own.next_candidate_time, w.windowEnd);
}

// With a membrane of 1.5 last updated at 10, any advance to time 300 would show in `last_update`
// or in the decayed bits. Such a group must therefore be skipped before the state is touched.
TEST(ProcessTargetWindow, GroupOfCandidateEventsOnlyLeavesTheStateUntouched) {
    TargetWindow w;
    w.state.membrane = 1.5;
    w.state.last_update = 10;
    w.events = {eventAt(300, KernelEventKind::Candidate, 1.0, 1),
                eventAt(300, KernelEventKind::Candidate, 2.0, 2)};
    const WindowResult r = w.run();
    EXPECT_TRUE(sameBits(r.state, w.state));
    EXPECT_EQ(r.processed_count, 0);
    EXPECT_EQ(r.rng_state, w.rng);
}

TEST(ProcessTargetWindow, SameTimeInputsSumInAscendingOrderWhateverTheirArrival) {
    // The values are picked so that the order of addition matters. Ascending, -1e16 + 1.0 rounds
    // back to -1e16 and adding 1e16 gives 0.0, while 1e16 - 1e16 + 1.0 in that order gives 1.0.
    std::array<WindowEvent, 3> group = {eventAt(200, KernelEventKind::Input, 1e16, 30),
                                        eventAt(200, KernelEventKind::Input, 1.0, 10),
                                        eventAt(200, KernelEventKind::Input, -1e16, 20)};
    // `next_permutation` stops after the last order in sequence, so it visits all 3! = 6
    // arrangements only when it starts from the sorted one.
    std::sort(group.begin(), group.end(),
              [](const WindowEvent& a, const WindowEvent& b) { return a.handle < b.handle; });
    Firing deterministic;
    deterministic.deterministic = 1;
    deterministic.threshold = -1.0;  // fires on the summed input 0.0 > -1, with the group's cause
    int permutations = 0;
    do {
        TargetWindow w;
        w.f = deterministic;
        w.events.assign(group.begin(), group.end());
        const WindowResult r = w.run();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r.state.membrane), std::bit_cast<std::uint64_t>(0.0));
        ASSERT_EQ(r.spike_count, 1);
        EXPECT_EQ(r.spike_causes[0], 10U);  // the smallest input handle
        ++permutations;
    } while (std::next_permutation(
        group.begin(), group.end(),
        [](const WindowEvent& a, const WindowEvent& b) { return a.handle < b.handle; }));
    EXPECT_EQ(permutations, 6);
}

// Groups larger than the sort block: the sum still equals the ascending-order sum, NaNs left out.
TEST(CanonicalSum, LargeGroupsMatchTheAscendingOrderSum) {
    // The expected sum is built from the same generated values, so the test holds whatever numbers
    // the library's distribution yields for this seed.
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> magnitude(-30.0, 30.0);
    // The sizes include one exactly at the block limit and one just past it, where the summation
    // has to go beyond a single sorted block.
    for (const std::uint32_t n : {1U, 5U, kCanonicalSumBlock, kCanonicalSumBlock + 1, 1000U}) {
        std::vector<WindowEvent> group;
        std::vector<double> inputs;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Signed powers of two from about 2^-30 to 2^29 span more than the 53 bits of a
            // double, so a sum taken in another order can round differently.
            double v = std::ldexp(magnitude(random) > 0 ? 1.0 : -1.0, static_cast<int>(magnitude(random)));
            // At i = 3, for example, the value of i = 1 is repeated, because i = 2 is a clearance
            // event and never entered `inputs`. Equal values must each be counted, not merged.
            v = (i % 7 == 3 && !inputs.empty()) ? inputs.back() : v;  // duplicates
            const bool nan = i % 11 == 5;
            const KernelEventKind kind = i % 5 == 2 ? KernelEventKind::Clearance : KernelEventKind::Input;
            group.push_back(eventAt(0, kind, nan ? std::numeric_limits<double>::quiet_NaN() : v, i));
            // Only what the kernel should add goes into the reference: at i = 5 the input is NaN
            // and is left out, and at i = 2 the kind is wrong for this sum.
            if (kind == KernelEventKind::Input && !nan) {
                inputs.push_back(v);
            }
        }
        std::sort(inputs.begin(), inputs.end());
        double expected = 0.0;
        for (const double v : inputs) {
            expected = expected + v;
        }
        EXPECT_EQ(canonicalSum(group.data(), n, KernelEventKind::Input), expected) << n;
        // The same events in another arrival order must give the identical sum, with no tolerance.
        std::shuffle(group.begin(), group.end(), random);
        EXPECT_EQ(canonicalSum(group.data(), n, KernelEventKind::Input), expected) << n;
    }
}

// Three forces share the time 100. Without a refractory period the first spike sets
// `refractory_until` to 100, which no longer blocks time 100, so all three fire. With an absolute
// period of 1000 the first blocks until 1100 and the other two are refused, yet they still count
// as processed.
TEST(ProcessTargetWindow, ForceEventsAndRefractoriness) {
    const std::vector<WindowEvent> forces = {eventAt(100, KernelEventKind::Force, 0.0, 5),
                                             eventAt(100, KernelEventKind::Force, 0.0, 3),
                                             eventAt(100, KernelEventKind::Force, 0.0, 9)};
    const struct {
        const char* name;
        std::int64_t refractory;
        std::uint8_t absolute;
        int spikes;
    } cases[] = {
        {"no refractory period", 0, 1, 3},
        {"absolute refractoriness", 1000, 1, 1},
        {"relative refractoriness is only the reset", 1000, 0, 3},
    };
    for (const auto& c : cases) {
        TargetWindow w;
        w.p.refractory = c.refractory;
        w.p.absolute_refractory = c.absolute;
        w.p.reset = -0.5;
        w.events = forces;
        const WindowResult r = w.run();
        ASSERT_EQ(r.spike_count, c.spikes) << c.name;
        for (int i = 0; i < c.spikes; ++i) {
            EXPECT_EQ(r.spike_times[i], 100) << c.name;
            // Forces fire in arrival order, 5 then 3 then 9, each naming itself as the cause; the
            // smallest-handle rule applies to summed inputs, not here.
            EXPECT_EQ(r.spike_causes[i], forces[static_cast<std::size_t>(i)].handle) << c.name;
        }
        // The reset assigns the membrane and does not subtract from it: three spikes leave -0.5,
        // not -1.5.
        EXPECT_EQ(r.state.membrane, -0.5) << c.name;
        // Each spike adds the default increment of 1.0, and no time passes within the group, so
        // three spikes give exactly 3.0.
        EXPECT_EQ(r.state.adaptation, c.spikes * 1.0) << c.name;
        EXPECT_EQ(r.state.refractory_until, 100 + c.refractory) << c.name;
        EXPECT_EQ(r.processed_count, 3) << c.name;
    }
}

TEST(ProcessTargetWindow, HoldAndClearanceEvents) {
    TargetWindow w;
    w.p.refractory = 0;
    // The two holds at 100 truncate to 400 and 250, and the later end wins although 250 arrives
    // last. The clearance values of the same group add up to 0.5 + 0.25 = 0.75.
    w.events = {
        eventAt(100, KernelEventKind::Hold, 400.9, 1),    eventAt(100, KernelEventKind::Hold, 250.0, 2),
        eventAt(100, KernelEventKind::Clearance, 0.5, 3), eventAt(100, KernelEventKind::Clearance, 0.25, 4),
        eventAt(300, KernelEventKind::Force, 0.0, 5),     eventAt(400, KernelEventKind::Force, 0.0, 6)};
    const WindowResult r = w.run();
    ASSERT_EQ(r.spike_count, 1);  // held until 400: the force at 300 is refused, the one at 400 fires
    EXPECT_EQ(r.spike_times[0], 400);
    EXPECT_EQ(r.spike_causes[0], 6U);
    // The spike at 400 sets this again to 400 + 0, since the refractory period is zero.
    EXPECT_EQ(r.state.refractory_until, 400);
    EXPECT_GT(r.state.clearance, 0.0);
    EXPECT_LT(r.state.clearance, 0.75);  // summed at 100, decayed since
    EXPECT_EQ(r.processed_count, 6);
}

TEST(ProcessTargetWindow, ClearancePulseAccumulation) {
    // A pulse of 0.5 meets different starting levels. Saturating from 0.3 fills half of the
    // remaining room, 0.7 x 0.5 + 0.3 = 0.65; from 2.0 the room is cut to zero and the result is
    // capped at 1.0. The expectations are spelled as expressions because the comparison is exact
    // and a rounded literal could differ in the last bit.
    const struct {
        std::uint8_t accumulation;
        double before;
        double after;
    } cases[] = {
        {kClearanceMax, 0.3, 0.5},
        {kClearanceMax, 0.8, 0.8},
        {kClearanceAdditive, 0.3, 0.5 + 0.3},
        {kClearanceSaturating, 0.3, std::min(1.0, std::max(0.0, 1.0 - 0.3 / 1.0) * 0.5 + 0.3)},
        {kClearanceSaturating, 2.0, 1.0},
    };
    for (const auto& c : cases) {
        TargetWindow w;
        w.p.clearance_pulse = 0.5;
        w.p.clearance_accumulation = c.accumulation;
        w.state.clearance = c.before;
        // Equal to the event time, so no decay alters the starting level before the pulse is
        // applied.
        w.state.last_update = 100;
        w.events = {eventAt(100, KernelEventKind::Force, 0.0, 1)};
        const WindowResult r = w.run();
        ASSERT_EQ(r.spike_count, 1);
        EXPECT_EQ(r.state.clearance, c.after) << int{c.accumulation} << " from " << c.before;
    }
}

TEST(ProcessTargetWindow, NinthSpikeOverflows) {
    TargetWindow w;
    // With the default period of 2'000'000 the first force would block the other eight.
    w.p.refractory = 0;
    for (std::uint64_t i = 0; i < 9; ++i) {
        w.events.push_back(eventAt(100 + static_cast<std::int64_t>(i), KernelEventKind::Force, 0.0, i));
    }
    const WindowResult r = w.run();
    // Forces at 100 to 108 make nine spikes for eight slots. The eighth, at 107, fills the last
    // slot; the ninth raises the flag and is not counted.
    EXPECT_EQ(r.spike_overflow, 1);
    EXPECT_EQ(r.spike_count, kMaxSpikesPerWindow);
    EXPECT_EQ(r.spike_times[7], 107);
}

TEST(ProcessTargetWindow, DeterministicNeuronFiresOnlyByCrossingAtInputs) {
    TargetWindow w;
    w.f = Firing{};
    w.f.deterministic = 1;
    w.f.threshold = 1.0;
    // Keeps the membrane between inputs, so that the 0.25 from time 100 is still there at 200. The
    // group at 200 adds 0.375 to it.
    w.p.explicit_memory = 1;
    w.drive.base = 0.5;  // the external drive counts toward the crossing
    w.events = {eventAt(100, KernelEventKind::Input, 0.25, 4), eventAt(200, KernelEventKind::Input, 0.25, 9),
                eventAt(200, KernelEventKind::Input, 0.125, 8)};
    const WindowResult r = w.run();
    ASSERT_EQ(r.spike_count, 1);  // 0.25 + 0.5 stays below 1; 0.625 + 0.5 crosses
    EXPECT_EQ(r.spike_times[0], 200);
    // Both inputs at 200 take part in the crossing; the smaller handle is named, although 9
    // arrives first.
    EXPECT_EQ(r.spike_causes[0], 8U);
    EXPECT_EQ(r.evaluated_count, 0);
    EXPECT_EQ(r.next_candidate_time, -1);
    EXPECT_EQ(r.rng_state, w.rng);

    // Exactly at the threshold is no crossing.
    w.events = {eventAt(100, KernelEventKind::Input, 0.5, 4)};
    EXPECT_EQ(w.run().spike_count, 0);
}

// A negative bound turns the pending candidate into a marker: its time is the start of the next
// window, and it asks for a fresh evaluation there because the drive changes with time. It is
// neither evaluated nor counted as processed, and deterministic and stochastic targets carry it
// alike.
TEST(ProcessTargetWindow, NeuronWithPhaseTermsCarriesTheReevaluationMarker) {
    for (const std::uint8_t deterministic : {std::uint8_t{1}, std::uint8_t{0}}) {
        TargetWindow w;
        w.f = Firing{};
        w.f.hazard = 1e-9;  // a candidate inside one window is all but impossible
        w.f.deterministic = deterministic;
        w.drive.term_count = 1;
        w.drive.terms[0] = {0.1, 0.0, 1e-6};
        w.drive.bound = 0.1;
        w.pendingTime = 0;  // the marker the previous window left
        w.pendingBound = -1.0;
        const WindowResult r = w.run();
        EXPECT_EQ(r.next_candidate_time, w.windowEnd) << int{deterministic};
        EXPECT_EQ(r.next_candidate_bound, -1.0);
        EXPECT_EQ(r.state.candidate_bound, -1.0);
        EXPECT_EQ(r.processed_count, 0);
        EXPECT_EQ(r.evaluated_count, 0);

        // In the last window there is no next window to carry it to.
        w.horizon = w.windowEnd;
        EXPECT_EQ(w.run().next_candidate_time, -1);
    }
}

TEST(ProcessTargetWindow, ZeroDrawAfterAnEventGivesALongFiniteWait) {
    TargetWindow w;
    // The first draw of the run is therefore exactly zero, the one value whose logarithm has no
    // finite result.
    w.rng = Testing::streamStateForOutput(0);
    w.f = Firing{};
    w.f.hazard = 1e-7;
    w.f.hazard_beta = 0.0;
    // The wait is about 7.08e18 ns, just under the largest 64-bit time of 9.22e18. A shorter
    // horizon would discard the candidate.
    w.horizon = kMaxTime;
    w.events = {eventAt(100, KernelEventKind::Input, 0.0, 1)};
    const WindowResult r = w.run();
    // 708.396... is -ln(2^-1022), the logarithm of the smallest normal double. The tolerance is
    // needed because doubles of this size lie 1024 apart.
    EXPECT_NEAR(static_cast<double>(r.next_candidate_time), 100.0 + 708.3964185322641 / 1e-7 * 1e9, 1e6);
    EXPECT_EQ(r.next_candidate_bound, 1e-7);
}

// At a membrane of 0.4 the hazard is about 2.48 against a bound of 0.5. An acceptance ratio above
// 1 cannot be honoured by thinning, so the kernel reports it and returns the state as it came in,
// not even advanced to 300.
TEST(ProcessTargetWindow, HazardAboveTheCandidateBoundStopsTheTarget) {
    TargetWindow w;
    w.f = Firing{};  // 0.5 per second at rest
    w.state.membrane = 0.4;
    w.pendingTime = 300;
    w.pendingBound = 0.5;  // the hazard is 0.5 x exp(1.6)
    const WindowResult r = w.run();
    EXPECT_EQ(r.bound_violation, 1);
    EXPECT_EQ(r.evaluated_count, 1);
    EXPECT_TRUE(sameBits(r.state, w.state));

    // Within the relative tolerance 1e-12 it is no violation.
    w.state.membrane = 0.0;
    // The hazard exceeds this bound by 5e-13 of its value, half the tolerance.
    w.pendingBound = 0.5 / 1.0000000000005;
    EXPECT_EQ(w.run().bound_violation, 0);
}

TEST(ProcessTargetWindow, CandidateAtItsBoundIsAccepted) {
    TargetWindow w;
    w.f = Firing{};
    w.f.hazard = 20.0;
    // A beta of zero makes the hazard exactly 20 whatever the membrane, so it equals the bound and
    // the acceptance ratio is 1.
    w.f.hazard_beta = 0.0;
    w.pendingTime = 300;
    w.pendingBound = 20.0;
    const WindowResult r = w.run();
    EXPECT_EQ(r.accepted_count, 1);
    ASSERT_EQ(r.spike_count, 1);
    EXPECT_EQ(r.spike_times[0], 300);
    EXPECT_EQ(r.spike_causes[0], kSpontaneousCause);
    EXPECT_EQ(r.state.refractory_until, 300 + w.p.refractory);
    // 300 + 2'000'000 lies past the window end, so a second spike cannot occur in this call.
    EXPECT_GE(r.next_candidate_time, 300 + w.p.refractory);
}

// A constant hazard lambda fires lambda x T times over a long horizon, within 5 sigma, window by window.
TEST(ProcessTargetWindow, ConstantHazardFiresAtItsRate) {
#if defined(__SANITIZE_ADDRESS__)
    // The tolerance scales with the run: 2000 s expect 100'000 spikes within about 1581, and 200 s
    // expect 10'000 within 500.
    const std::int64_t seconds = 200;
#else
    const std::int64_t seconds = 2000;
#endif
    const double lambda = 50.0;
    Neuron p;
    // The default 2 ms of dead time would lower the rate from 50 to about 45 per second, and a
    // growing adaptation would lower it further.
    p.refractory = 0;
    p.adaptation_increment = 0.0;
    Firing f;
    f.hazard = lambda;
    const std::int64_t window = 10'000'000;
    const std::int64_t horizon = seconds * 1'000'000'000;

    State state;
    std::uint64_t rng = 2026;
    // The kernel only continues from a pending candidate or an event, and this run has no events,
    // so the first candidate must be drawn here.
    const CandidateDraw first = drawCandidate(state, p, f, 0, horizon, 0.0, rng);
    std::int64_t pendingTime = first.found ? first.time : -1;
    double pendingBound = first.bound;
    std::int64_t spikes = 0;
    for (std::int64_t end = window; end <= horizon; end += window) {
        const WindowResult r = processTargetWindow(state, rng, p, f, nullptr, 0, end, horizon, PhaseDrive{},
                                                   pendingTime, pendingBound);
        ASSERT_EQ(r.spike_overflow + r.bound_violation, 0);
        spikes += r.spike_count;
        // All four values have to travel together: the pending candidate was drawn from this
        // state, and the random state already lies past that draw.
        state = r.state;
        rng = r.rng_state;
        pendingTime = r.next_candidate_time;
        pendingBound = r.next_candidate_bound;
    }
    const double expected = lambda * static_cast<double>(seconds);
    EXPECT_NEAR(static_cast<double>(spikes), expected, 5.0 * std::sqrt(expected));
}

// Recorded once from this kernel: a many-window run of targets that use every feature (spontaneous
// firing, quadratic and pulsed clearance, phase terms with the re-evaluation marker, deterministic
// crossing, force, hold and clearance events). Any change of the results' bits shows here, and a device
// build of the kernel must reproduce the same digest.
TEST(ProcessTargetWindow, GoldenRunDigest) {
    struct Target {
        State state;
        Neuron p;
        Firing f;
        PhaseDrive drive;
        std::uint64_t rng = 0;
        std::int64_t pendingTime = -1;
        double pendingBound = 0.0;
    };
    // Each target takes a different path: 0 is plain spontaneous firing, 1 adds the clearance
    // features, 2 has phase terms and relative refractoriness, and 3 is deterministic.
    std::vector<Target> targets(4);
    targets[0].f.hazard = 20.0;
    targets[1].f.hazard = 10.0;
    targets[1].p.adaptation_clearance = 4.0;
    targets[1].p.clearance_pulse = 0.6;
    targets[1].p.clearance_accumulation = kClearanceSaturating;
    targets[1].p.coincidence_gain = 0.2;
    targets[2].f.hazard = 8.0;
    targets[2].p.absolute_refractory = 0;
    targets[2].drive.term_count = 2;
    targets[2].drive.terms[0] = {0.8, 0.3, 2.0 * 3.141592653589793 * 8.0 / 1e9};
    targets[2].drive.terms[1] = {-0.3, 1.1, 2.0 * 3.141592653589793 * 30.0 / 1e9};
    // The sum of the two terms' leading numbers without their signs, 0.8 + 0.3.
    targets[2].drive.bound = 1.1;
    targets[3].f.deterministic = 1;
    targets[3].f.threshold = 0.6;
    targets[3].p.explicit_memory = 1;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        targets[i].rng = 1000 + i;
    }

    const std::int64_t window = 1'000'000;
    const std::int64_t horizon = 400 * window;
    std::uint64_t eventStream = 77;
    std::uint64_t handle = 0;
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    // Takes each value byte by byte from the low end using shifts, so the digest does not depend
    // on the machine's byte order. It does depend on the order of the calls.
    const auto mix = [&digest](std::uint64_t v) {
        for (int b = 0; b < 64; b += 8) {
            digest = (digest ^ ((v >> b) & 0xFF)) * 0x100000001b3ULL;
        }
    };
    std::vector<int> spikes(targets.size());
    int markers = 0;
    int deterministicEvaluations = 0;
    double largestClearance = 0.0;
    for (std::int64_t start = 0; start < horizon; start += window) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Target& t = targets[i];
            std::vector<WindowEvent> events;
            // Zero to three events per target and window. All targets share this stream, so
            // swapping the loops would hand out different events.
            const std::uint64_t count = Runtime::splitMixNext(eventStream) % 4;
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::uint64_t draw = Runtime::splitMixNext(eventStream);
                // One draw supplies kind, time and value. Of 16 outcomes, 12 are inputs and one
                // goes to each other kind.
                const auto kinds = draw % 16;
                const KernelEventKind kind = kinds < 12   ? KernelEventKind::Input
                                             : kinds < 13 ? KernelEventKind::Force
                                             : kinds < 14 ? KernelEventKind::Hold
                                             : kinds < 15 ? KernelEventKind::Clearance
                                                          : KernelEventKind::Candidate;
                // A hold's value is an absolute time, up to three windows past the start, so holds
                // can outlast the window they arrive in. Other values are shifted down by 0.35 to
                // let inputs take either sign.
                const double value =
                    kind == KernelEventKind::Hold
                        ? static_cast<double>(start + static_cast<std::int64_t>(draw % 3'000'000))
                        : Runtime::uniformFromDraw(draw) - 0.35;
                events.push_back(
                    eventAt(start + static_cast<std::int64_t>((draw >> 20) % window), kind, value, handle++));
            }
            std::sort(events.begin(), events.end(),
                      [](const WindowEvent& a, const WindowEvent& b) { return a.time < b.time; });
            t.drive.origin = start;
            const WindowResult r = processTargetWindow(
                t.state, t.rng, t.p, t.f, events.data(), static_cast<std::uint32_t>(events.size()),
                start + window, horizon, t.drive, t.pendingTime, t.pendingBound);
            ASSERT_EQ(r.spike_overflow + r.bound_violation, 0);
            spikes[i] += r.spike_count;
            markers += r.next_candidate_bound < 0.0 ? 1 : 0;
            deterministicEvaluations += i == 3 ? r.evaluated_count : 0;
            largestClearance = std::max(largestClearance, r.state.clearance);
            for (const double v : {r.state.membrane, r.state.adaptation, r.state.clearance,
                                   r.state.candidate_bound, r.next_candidate_bound}) {
                mix(std::bit_cast<std::uint64_t>(v));
            }
            for (const std::int64_t v :
                 {r.state.last_update, r.state.refractory_until, r.next_candidate_time}) {
                mix(static_cast<std::uint64_t>(v));
            }
            mix(r.rng_state);
            // Packs the counts side by side, with spikes in the low 8 bits and the others starting
            // at bits 8, 24 and 40.
            mix(static_cast<std::uint64_t>(r.spike_count) |
                static_cast<std::uint64_t>(r.processed_count) << 8 |
                static_cast<std::uint64_t>(r.evaluated_count) << 24 |
                static_cast<std::uint64_t>(r.accepted_count) << 40);
            // Only the filled slots enter the digest.
            for (int s = 0; s < r.spike_count; ++s) {
                mix(static_cast<std::uint64_t>(r.spike_times[s]));
                mix(r.spike_causes[s]);
            }
            t.state = r.state;
            t.rng = r.rng_state;
            t.pendingTime = r.next_candidate_time;
            t.pendingBound = r.next_candidate_bound;
        }
    }
    // The run exercises what it is meant to: every target fires, the driven one carries markers, the
    // deterministic one never evaluates a candidate, clearance builds up.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // At rest target 0 would fire only about 20 x 0.4 s = 8 times. Force events, roughly 400 x
        // 1.5 / 16 = 37 per target, help it past 10.
        EXPECT_GT(spikes[i], 10) << i;
    }
    EXPECT_GT(markers, 100);
    EXPECT_EQ(deterministicEvaluations, 0);
    EXPECT_GT(largestClearance, 0.5);
    // Seeds, target settings, loop order and mixing order all feed this number, so a change to any
    // of them alters it even with the kernel untouched.
    EXPECT_EQ(digest, 0xA3A0CDC2B1BD6026ULL);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv::Kernel
