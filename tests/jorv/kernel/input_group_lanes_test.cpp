/*
 * Checks the lanes that advance many targets with input events against the scalar kernel, which is
 * the reference for every bit. A target must first pass inputGroupTargetFits, and the parameters
 * inputGroupLanesFit; run then fills a result and a flag for it. A flag of 0 means the lanes kept
 * the target and its result counts, while any other value leaves it to the scalar kernel. The
 * tests cover random targets, targets placed in chosen slots, and the conditions under which the
 * two fit checks refuse.
 */
#include "jorv/kernel/input_group_lanes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "jorv/kernel/target_window_kernel.hpp"

namespace Trelvik::Core::Jorv::Kernel {
namespace {

// Times are whole nanoseconds, so one millisecond is 1,000,000 of them.
constexpr std::int64_t kMs = 1'000'000;

// Random targets of one window [10 ms, 11 ms): membranes of both signs and zero, one to four groups
// of one or more inputs, pending candidates at, after or missing, refractory holds ending before, among
// or after the groups, or at or after the horizon; every target the lanes keep must match the scalar
// kernel field by field and bit by bit, and enough of them must be kept, held ones too. Neurons whose
// hold only resets the membrane must ignore it.
class InputGroupLanesMatch : public ::testing::TestWithParam<bool> {};

TEST_P(InputGroupLanesMatch, KeptTargetsMatchTheScalarKernelBitForBit) {
    Neuron p;
    p.tau_m = 20 * kMs;
    p.refractory = 2 * kMs;
    p.adaptation_increment = 0.0;
    // The test parameter picks the kind of hold: 1 for an absolute refractory period, 0 for one
    // that only resets the membrane.
    p.absolute_refractory = GetParam() ? 1 : 0;
    Firing f;
    f.hazard = 40.0;
    f.hazard_beta = 3.0;
    ASSERT_TRUE(inputGroupLanesFit(p, f));
    const std::int64_t windowEnd = 11 * kMs;
    const std::int64_t horizon = 400 * kMs;
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> membrane(-1.5, 1.5);
    std::uniform_real_distribution<double> weight(-0.3, 0.3);

    constexpr std::size_t kTargets = 3000;
    std::vector<std::vector<WindowEvent>> events(kTargets);
    std::vector<InputGroupTarget> targets;
    std::vector<std::int64_t> pending;
    for (std::size_t i = 0; i < kTargets; ++i) {
        State s;
        s.membrane = i % 9 == 0 ? 0.0 : membrane(random);
        // The last update falls before 10 ms and the first event at 10 ms or later, so time never
        // runs backwards for a target.
        s.last_update = static_cast<std::int64_t>(random() % (10 * kMs));
        // A hold that ends at the last update is already over when the first event arrives. The
        // branches further down replace it for some of the targets.
        s.refractory_until = s.last_update;
        std::int64_t t = 10 * kMs + static_cast<std::int64_t>(random() % 1000);
        const int groups = 1 + static_cast<int>(random() % 4);
        // The window end never cuts a target short: the fourth group starts at 10,000,999 + 3 *
        // 250,000 = 10,750,999 ns at the latest. Each target therefore has at least one event, and
        // events[i][0] below is valid.
        for (int g = 0; g < groups && t < windowEnd; ++g) {
            // About two thirds of the groups hold a single input; the others draw a size from one
            // to three.
            const int size = 1 + static_cast<int>(random() % 3 == 0 ? random() % 3 : 0);
            for (int k = 0; k < size; ++k) {
                WindowEvent e;
                e.time = t;
                e.value = weight(random);
                e.handle = random() % 1000;
                events[i].push_back(e);
            }
            // The step is at least 1 ns, so two groups never share a time and merge into one.
            t += 1 + static_cast<std::int64_t>(random() % (kMs / 4));
        }
        // A third of the targets have no candidate, written as -1. The others get one at the first
        // event or less than 1 ms after it, which can fall past the window end but never before
        // the inputs, as the fit check demands.
        const std::int64_t candidate = i % 3 == 0 ? -1 : events[i][0].time + static_cast<std::int64_t>(random() % kMs);
        // These holds end from 0 to just under 3 ms after the first event, so some end among the
        // groups and many outlast the window.
        if (i % 4 == 1) {
            s.refractory_until = events[i][0].time + static_cast<std::int64_t>(random() % (3 * kMs));
        } else if (i % 16 == 3) {
            // The hold ends exactly at the horizon or 1 ns past it, the two sides of that
            // boundary.
            s.refractory_until = horizon + static_cast<std::int64_t>(random() % 2);
        }
        ASSERT_TRUE(inputGroupTargetFits(s, events[i].data(), static_cast<std::uint32_t>(events[i].size()),
                                         windowEnd, horizon, candidate));
        // The target keeps a bare pointer into events[i]. The outer vector got its full size up
        // front and the inner one no longer grows, so the pointer stays valid through the run and
        // the comparison.
        targets.push_back({s, random(), events[i].data(), static_cast<std::uint32_t>(events[i].size())});
        pending.push_back(candidate);
    }
    std::vector<WindowResult> results(kTargets);
    std::vector<std::uint8_t> scalar(kTargets);
    InputGroupLanes lanes;
    const HazardScale scale = hazardScaleOf(f);
    // The pending candidates are not passed to the lanes; only the fit check and the scalar kernel
    // see them. A match below thus also shows that the result of a kept target does not depend on
    // its candidate.
    lanes.run(targets, scale, p, f, windowEnd, horizon, results, scalar);

    std::size_t kept = 0;
    std::size_t keptHeld = 0;
    for (std::size_t i = 0; i < kTargets; ++i) {
        if (scalar[i] != 0) {
            continue;
        }
        ++kept;
        // Counts the kept targets whose hold was still running when their first event arrived.
        keptHeld += targets[i].state.refractory_until > targets[i].events[0].time ? 1 : 0;
        const WindowResult want = processTargetWindow(targets[i].state, targets[i].rng, p, f, targets[i].events,
                                                      targets[i].count, windowEnd, horizon, PhaseDrive{},
                                                      pending[i], 1.0);
        const WindowResult& got = results[i];
        // The bytes are compared because == would accept -0.0 for 0.0.
        EXPECT_EQ(std::memcmp(&got.state, &want.state, sizeof(State)), 0) << i;
        EXPECT_EQ(got.rng_state, want.rng_state) << i;
        // A target that spikes must not be kept, so both sides have to report no spike here.
        EXPECT_EQ(got.spike_count, 0) << i;
        EXPECT_EQ(want.spike_count, 0) << i;
        EXPECT_EQ(got.next_candidate_time, want.next_candidate_time) << i;
        EXPECT_EQ(std::memcmp(&got.next_candidate_bound, &want.next_candidate_bound, sizeof(double)), 0) << i;
        EXPECT_EQ(got.processed_count, want.processed_count) << i;
        EXPECT_EQ(got.evaluated_count, want.evaluated_count) << i;
        EXPECT_EQ(got.accepted_count, want.accepted_count) << i;
        EXPECT_EQ(got.spike_overflow + got.bound_violation, want.spike_overflow + want.bound_violation) << i;
    }
    // Without these floors the loop could pass by skipping everything. More than 1500 of the 3000
    // targets must be kept, yet at least one must be handed back, so that both outcomes occur. Of
    // the at most 938 targets given a hold (750 and 188 from the two branches), more than 375 must
    // be kept.
    EXPECT_GT(kept, kTargets / 2);
    EXPECT_LT(kept, kTargets);
    EXPECT_GT(keptHeld, kTargets / 8);
}

INSTANTIATE_TEST_SUITE_P(Refractory, InputGroupLanesMatch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Absolute" : "ResetOnly";
                         });

// Targets added by slot land in their own slots, bit for bit as when run from a list, and the slots
// between them keep whatever they held.
TEST(InputGroupLanes, AddedTargetsFillOnlyTheirSlots) {
    Neuron p;
    p.adaptation_increment = 0.0;
    Firing f;
    const std::int64_t windowEnd = 11 * kMs;
    const std::int64_t horizon = 100 * kMs;
    std::vector<WindowEvent> events(3);
    for (std::size_t k = 0; k < events.size(); ++k) {
        // The three inputs arrive 300 ns apart with the values -0.15, -0.05 and 0.05.
        events[k].time = 10 * kMs + static_cast<std::int64_t>(k) * 300;
        events[k].value = 0.1 * static_cast<double>(k) - 0.15;
    }
    State a;
    a.membrane = -0.4;
    a.last_update = 9 * kMs;
    State b;
    b.membrane = 0.3;
    b.last_update = 2 * kMs;
    // The second target starts one event into the same array, so targets may share events.
    const std::vector<InputGroupTarget> listed = {{a, 11, events.data(), 3}, {b, 12, events.data() + 1, 2}};
    const HazardScale scale = hazardScaleOf(f);
    InputGroupLanes lanes;
    std::vector<WindowResult> want(2);
    std::vector<std::uint8_t> wantScalar(2);
    lanes.run(listed, scale, p, f, windowEnd, horizon, want, wantScalar);
    // Both must be kept, or there would be no lane results to compare the slots with.
    ASSERT_EQ(wantScalar[0] + wantScalar[1], 0);

    WindowResult untouched;
    untouched.processed_count = 99;
    std::vector<WindowResult> got(5, untouched);
    // The marks 7 here and 99 in the results are values that a run would not leave, so a write to
    // a slot without a target shows.
    std::vector<std::uint8_t> scalar(5, 7);
    lanes.clear();
    // Slot 3 is added before slot 1, so a result that followed the order of adding instead of the
    // slot number would land in the wrong place.
    lanes.add(3, b, 12, events.data() + 1, 2);
    lanes.add(1, a, 11, events.data(), 3);
    lanes.run(scale, p, f, windowEnd, horizon, got, scalar);
    for (const std::size_t slot : {0, 2, 4}) {
        EXPECT_EQ(scalar[slot], 7) << slot;
        EXPECT_EQ(got[slot].processed_count, 99) << slot;
    }
    // Each pair names a slot and the index of the same target in the list: slot 1 holds a, slot 3
    // holds b.
    for (const auto& [slot, listedAt] : {std::pair{1, 0}, std::pair{3, 1}}) {
        ASSERT_EQ(scalar[slot], 0) << slot;
        EXPECT_EQ(std::memcmp(&got[slot].state, &want[listedAt].state, sizeof(State)), 0) << slot;
        EXPECT_EQ(got[slot].rng_state, want[listedAt].rng_state) << slot;
        EXPECT_EQ(got[slot].next_candidate_time, want[listedAt].next_candidate_time) << slot;
        EXPECT_EQ(got[slot].processed_count, want[listedAt].processed_count) << slot;
    }
    // Each input counts as processed: three for the first target and two for the second.
    EXPECT_EQ(want[0].processed_count + want[1].processed_count, 5);
}

// What the lanes refuse: other event kinds, a candidate before the inputs, an adaptation or clearance
// left (even -0.0, which a finished target's result would not keep), and parameters outside the fixed
// sequence; a refractory hold is theirs.
TEST(InputGroupLanes, RefuseWhatTheirSequenceDoesNotCover) {
    Neuron p;
    Firing f;
    State s;
    s.membrane = 0.2;
    WindowEvent input;
    input.time = 5 * kMs;
    WindowEvent force = input;
    force.kind = KernelEventKind::Force;
    const std::int64_t end = 6 * kMs;
    // This accepted call is the baseline. The calls after it change one thing at a time, so a
    // refusal can be put down to that change.
    EXPECT_TRUE(inputGroupTargetFits(s, &input, 1, end, 100 * kMs, -1));
    EXPECT_FALSE(inputGroupTargetFits(s, &input, 0, end, 100 * kMs, -1));
    EXPECT_FALSE(inputGroupTargetFits(s, &force, 1, end, 100 * kMs, -1));
    EXPECT_FALSE(inputGroupTargetFits(s, &input, 1, end, 100 * kMs, 4 * kMs));
    // The horizon is at the input's own time, 5 ms, and so before the window end at 6 ms.
    EXPECT_FALSE(inputGroupTargetFits(s, &input, 1, end, 5 * kMs, -1));
    State held = s;
    // The hold outlasts the input by 1 ns, so it is still active when the input arrives.
    held.refractory_until = 5 * kMs + 1;
    EXPECT_TRUE(inputGroupTargetFits(held, &input, 1, end, 100 * kMs, -1));
    State adapted = s;
    adapted.adaptation = 0.1;
    EXPECT_FALSE(inputGroupTargetFits(adapted, &input, 1, end, 100 * kMs, -1));
    State cleared = s;
    cleared.clearance = 0.1;
    EXPECT_FALSE(inputGroupTargetFits(cleared, &input, 1, end, 100 * kMs, -1));
    State negativeAdaptation = s;
    // -0.0 == 0.0 is true, so a plain comparison with zero would let this state through; the check
    // has to look at the sign as well.
    negativeAdaptation.adaptation = -0.0;
    EXPECT_FALSE(inputGroupTargetFits(negativeAdaptation, &input, 1, end, 100 * kMs, -1));
    State negativeClearance = s;
    negativeClearance.clearance = -0.0;
    EXPECT_FALSE(inputGroupTargetFits(negativeClearance, &input, 1, end, 100 * kMs, -1));
    // Of several events, one that is not an input anywhere among them refuses the target, and so does
    // a last one at the window's end.
    for (std::uint32_t count = 2; count <= 4; ++count) {
        std::vector<WindowEvent> inputs(count, input);
        EXPECT_TRUE(inputGroupTargetFits(s, inputs.data(), count, end, 100 * kMs, -1)) << count;
        // The odd event takes each position in turn, so a check that looked only at the first or
        // last event, or that missed the tail of a block, would fail.
        for (std::uint32_t at = 0; at < count; ++at) {
            std::vector<WindowEvent> mixed = inputs;
            mixed[at].kind = KernelEventKind::Hold;
            EXPECT_FALSE(inputGroupTargetFits(s, mixed.data(), count, end, 100 * kMs, -1)) << count << " " << at;
        }
        // The window is half open: an event at exactly 6 ms belongs to the next one.
        inputs.back().time = end;
        EXPECT_FALSE(inputGroupTargetFits(s, inputs.data(), count, end, 100 * kMs, -1)) << count;
    }

    EXPECT_TRUE(inputGroupLanesFit(p, f));
    Firing deterministic = f;
    deterministic.deterministic = 1;
    Neuron memory = p;
    memory.explicit_memory = 1;
    Neuron clearing = p;
    clearing.adaptation_clearance = 0.5;
    Firing infinite = f;
    // Infinity times zero is NaN, so an adaptation of zero does not cancel an infinite coupling.
    infinite.adaptation_coupling = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(inputGroupLanesFit(p, deterministic));
    EXPECT_FALSE(inputGroupLanesFit(memory, f));
    EXPECT_FALSE(inputGroupLanesFit(clearing, f));
    EXPECT_FALSE(inputGroupLanesFit(p, infinite));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv::Kernel
