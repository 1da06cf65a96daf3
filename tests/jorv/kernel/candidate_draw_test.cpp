/*
 * Tests the drawing of candidate firing times: the hazard as a function of the drive, the upper
 * bound of that hazard over an interval, and the random wait drawn from the bound. A bound below
 * the true hazard would lose firings, so it is compared with sampled hazards for random parameters
 * and, where the drive cannot rise, bit for bit. The draw tests then cover intervals without a
 * candidate, the number of random draws used, and times close to the largest 64-bit value.
 */
#include "jorv/kernel/candidate_draw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "jorv/kernel/stream_state_for_output.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Jorv::Kernel {
namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// A hazard that does not depend on the drive: its bound is exactly hazard per second.
Firing constantHazard(double hazard) {
    Firing f;
    f.hazard = hazard;
    f.hazard_beta = 0.0;
    // The cap has to rise with the hazard, or a value such as 1e15 would be cut to 1e6.
    f.max_hazard = hazard > 1e6 ? hazard : 1e6;
    return f;
}

// Refractoriness ends at the moment of the last update, so firing is possible from t on.
State stateAt(std::int64_t t) {
    State s;
    s.last_update = t;
    s.refractory_until = t;
    return s;
}

TEST(HazardAt, ExponentialInTheDriveUpToTheCap) {
    const Firing f;
    EXPECT_EQ(hazardAt(f, 0.0), 0.5);
    // At this drive the exponent is cut at log(cap / hazard) = log(1e6 / 0.5) = log(2e6). The
    // expected value repeats the kernel's own functions because the comparison is exact; the next
    // line allows for the rounding in exp(log(x)).
    EXPECT_EQ(hazardAt(f, 10.0), portableExp(portableLog(2e6)) * 0.5);
    EXPECT_NEAR(hazardAt(f, 10.0), 1e6, 1e-6);
    EXPECT_EQ(hazardAt(f, 0.25), portableExp(1.0) * 0.5);

    Firing silent;
    silent.hazard = 0.0;
    EXPECT_EQ(hazardAt(silent, 100.0), 0.0);
    Firing unscaled;
    unscaled.stochastic_scale = 0.0;
    EXPECT_EQ(hazardAt(unscaled, 100.0), 0.0);
}

TEST(PhaseDriveValue, BasePlusTheUsedTerms) {
    PhaseDrive drive;
    drive.origin = 1000;
    drive.base = 0.5;
    // Amplitude, phase, then radians per nanosecond. At time 2000 the angle is (2000 - 1000) x
    // 1e-3 = 1.0, which gives sin(1.0) x 2.0.
    drive.terms[0] = {2.0, 0.0, 1e-3};
    drive.terms[1] = {100.0, 0.0, 0.0};  // not used: term_count is 1
    EXPECT_EQ(phaseDriveValue(drive, 5000), 0.5);
    drive.term_count = 1;
    EXPECT_EQ(phaseDriveValue(drive, 2000), 0.5 + portableSin(1.0) * 2.0);
    // A negative count has to read as no terms.
    drive.term_count = -3;
    EXPECT_EQ(phaseDriveValue(drive, 2000), 0.5);
}

// With random parameters the bound holds at every point of [from, to], with the kernel's tolerance; a
// fault in the interior-maximum formula shows as a bound below the hazard.
TEST(HazardUpperBound, NeverBelowTheHazardOverTheInterval) {
    std::mt19937_64 random(1616);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
    const auto chance = [&](double p) { return unit(random) < p; };
    const int trials = 1500;
    int interiorPeaks = 0;
    for (int trial = 0; trial < trials; ++trial) {
        Neuron p;
        p.tau_m = static_cast<std::int64_t>(between(1e6, 1e8));
        // One trial in ten makes the two time constants equal, where a peak formula that divides
        // by their difference would break down.
        p.tau_a = chance(0.1) ? p.tau_m : static_cast<std::int64_t>(between(5e6, 5e8));
        p.clearance_tau = static_cast<std::int64_t>(between(5e6, 1e8));
        p.adaptation_clearance = chance(0.3) ? between(0.0, 20.0) : 0.0;
        p.clearance_pulse = chance(0.2) ? between(0.0, 1.0) : 0.0;
        p.explicit_memory = chance(0.2) ? 1 : 0;
        p.absolute_refractory = chance(0.5) ? 1 : 0;
        Firing f;
        f.hazard = 1.0;
        f.hazard_beta = between(0.5, 5.0);
        f.threshold = between(-2.0, 2.0);
        f.adaptation_coupling = chance(0.2) ? between(-1.0, 0.0) : between(0.0, 2.0);
        // Far above the default of 1e6, because a capped bound and a capped hazard compare equal
        // and could hide a bound that is too low.
        f.max_hazard = 1e12;

        State state;
        state.membrane = between(-3.0, 3.0);
        state.adaptation = between(-2.0, 3.0);
        state.clearance = chance(0.3) ? between(-1.0, 5.0) : 0.0;
        state.last_update = 1'000'000;
        const std::int64_t from = state.last_update + static_cast<std::int64_t>(between(0.0, 1e7));
        // The added 1 keeps the interval from being empty.
        const std::int64_t to = from + 1 + static_cast<std::int64_t>(between(0.0, 2e8));
        state.refractory_until = static_cast<std::int64_t>(between(0.0, static_cast<double>(to)));

        PhaseDrive drive;
        drive.origin = from;
        drive.base = between(-0.5, 0.5);
        drive.term_count = static_cast<std::int32_t>(between(0.0, 3.99));
        // A sine never exceeds 1 in magnitude, so the base plus the absolute amplitudes is the
        // most the phase drive can reach.
        drive.bound = drive.base;
        for (std::int32_t i = 0; i < drive.term_count; ++i) {
            drive.terms[i] = {between(-1.0, 1.0), between(0.0, 6.3), between(0.0, 1e-6)};
            drive.bound += std::fabs(drive.terms[i].amplitude);
        }

        const double bound = hazardUpperBound(state, p, f, from, to, drive.bound);
        const std::int64_t start = firstFiringTime(state, p, from);
        double peak = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < 1000; ++k) {
            // Both ends are sampled: k = 0 gives from and k = 999 gives to. Points before the
            // first possible firing time are skipped, as the bound makes no promise about them.
            const std::int64_t t = from + (to - from) * k / 999;
            if (t < start) {
                continue;
            }
            const double drift = driveAt(state, p, f, t);
            const double lambda = hazardAt(f, (drift + phaseDriveValue(drive, t)) - f.threshold);
            ASSERT_LE(lambda, bound * kHazardBoundTolerance) << "trial " << trial << " t " << t;
            // Tracks the drive of the state without the phase terms, since the peak in question is
            // that of the decaying state.
            peak = std::max(peak, drift);
        }
        const double ends = std::max(driveAt(state, p, f, start), driveAt(state, p, f, to));
        // Counts a trial when the drive inside clearly exceeds both ends. If refractoriness
        // outlasts the interval, nothing was sampled and the trial does not count.
        interiorPeaks += start <= to && peak > ends + 1e-3 ? 1 : 0;
    }
    // The sample must hold drives that peak inside the interval, or the formula goes untested.
    EXPECT_GT(interiorPeaks, trials / 50);
}

// The bound takes the state at the interval's end to be no higher than at its start where the drive
// cannot rise; that must hold bit for bit, as the max of the two would have been taken, for every state
// and parameters it is claimed for.
TEST(HazardUpperBound, ADriveThatCannotRiseStaysAtMostItsStartBitForBit) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    // Signed zeros, the smallest subnormal, the largest finite value, infinities and NaN are the
    // inputs for which max or a decay step could return other bits than the start value.
    const double membranes[] = {0.0, -0.0, 5e-324, 1e-300, 1e-16, 0.3, 1.0, 1e300, 1.7976931348623157e308,
                                -0.4, -1e-300, kInf, -kInf, kNan};
    const std::int64_t taus[] = {1, 7, 20'000'000, 1'000'000'000'000'000'000, kMaxTime, 0, -5};
    const double epsilons[] = {0.0, 1e-15, 0.5, kInf};
    const double couplings[] = {0.0, 1.0, -3.0, kInf, kNan};
    std::mt19937_64 random(31);
    std::uniform_real_distribution<double> unit(0.0, 2.0);
    std::uniform_int_distribution<std::int64_t> wait(0, 2'000'000'000);
    int claimed = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        State state = stateAt(std::uniform_int_distribution<std::int64_t>(0, 2'000'000)(random));
        const int pick = trial % 16;
        // Picks 0 to 13 index the table; 14 and 15 take a random positive and a random negative
        // membrane.
        state.membrane = pick < 14 ? membranes[pick] : (pick == 14 ? unit(random) : -unit(random));
        state.adaptation = trial % 7 == 0 ? 0.25 : (trial % 11 == 0 ? -0.0 : 0.0);
        state.clearance = trial % 3 == 0 ? 0.3 : 0.0;
        Neuron p;
        // The time constant changes after a full round of 16 membranes, so 112 trials pair each
        // membrane choice with each time constant.
        p.tau_m = taus[(trial / 16) % 7];
        p.epsilon = epsilons[(trial / 5) % 4];
        p.explicit_memory = trial % 13 == 0 ? 1 : 0;
        p.adaptation_clearance = trial % 5 == 0 ? 2.0 : 0.0;
        const double c = couplings[(trial / 3) % 5];
        // States for which the kernel makes no claim are skipped; the count at the end guards
        // against a predicate that claims almost nothing and so passes without being tested.
        if (!driveNeverRises(state, p)) {
            continue;
        }
        ++claimed;
        // The last wait reaches the largest time exactly; a longer one would overflow when added
        // to last_update.
        const std::int64_t waits[] = {0, 1, wait(random), 1'000'000'000'000'000'000, kMaxTime - state.last_update};
        for (const std::int64_t dt : waits) {
            const State later = advancedTo(state, p, state.last_update + dt);
            // Compares bits because == treats 0.0 and -0.0 as equal and NaN as unequal to itself.
            const auto same = [](double a, double b) { return bitsOf(a) == bitsOf(b); };
            // If the max has the bits of the start value, the start value alone can replace it in
            // the bound.
            EXPECT_TRUE(same(maxOf(driveOf(state, c), driveOf(later, c)), driveOf(state, c)))
                << state.membrane << " tau " << p.tau_m << " dt " << dt;
            EXPECT_TRUE(same(maxOf(state.membrane, later.membrane), state.membrane)) << state.membrane;
            // An infinite coupling times a zero adaptation is NaN, which can be matched only by
            // its bits.
            EXPECT_TRUE(same(-c * later.adaptation, -c * state.adaptation));
        }
    }
    EXPECT_GT(claimed, 5000);
}

TEST(HazardUpperBound, ZeroWhenRefractoryBeyondTheInterval) {
    State state = stateAt(0);
    state.refractory_until = 5000;
    // The interval ends at 4999, one nanosecond before firing becomes possible. Without absolute
    // refractoriness the same state has a positive bound.
    EXPECT_EQ(hazardUpperBound(state, Neuron{}, Firing{}, 0, 4999, 0.0), 0.0);
    Neuron relative;
    relative.absolute_refractory = 0;
    EXPECT_GT(hazardUpperBound(state, relative, Firing{}, 0, 4999, 0.0), 0.0);
}

TEST(DrawCandidate, NoCandidateCases) {
    Firing deterministic;
    deterministic.deterministic = 1;
    Firing silent;
    silent.hazard = 0.0;
    State refractory = stateAt(0);
    refractory.refractory_until = 1000;
    const struct {
        const char* name;
        State state;
        Firing f;
        std::int64_t from;
        std::int64_t end;
        double bound;
        std::uint64_t drawsMade;
    } cases[] = {
        {"deterministic", stateAt(0), deterministic, 0, 1'000'000'000, 0.0, 0},
        {"empty interval", stateAt(0), Firing{}, 500, 500, 0.0, 0},
        {"refractory to the end", refractory, Firing{}, 0, 1000, 0.0, 0},
        {"zero hazard", stateAt(0), silent, 0, 1'000'000'000, 0.0, 0},
        {"drawn past the end", stateAt(0), constantHazard(0.5), 0, 2, 0.5, 1},
    };
    // The first four cases must return before any random number is used. In the last, the mean
    // wait is 2 seconds against an interval of 2 nanoseconds, so one draw is made and the bound is
    // reported although nothing is found.
    for (const auto& c : cases) {
        std::uint64_t rng = 99;
        const CandidateDraw draw = drawCandidate(c.state, Neuron{}, c.f, c.from, c.end, 0.0, rng);
        EXPECT_FALSE(draw.found) << c.name;
        EXPECT_EQ(draw.time, 0) << c.name;
        EXPECT_EQ(draw.bound, c.bound) << c.name;
        // Each SplitMix64 draw adds the same constant to the state, so the final state reveals how
        // many draws were made. A draw too many would shift all later random numbers of the
        // stream.
        EXPECT_EQ(rng, 99 + c.drawsMade * Runtime::kSplitMixGamma) << c.name;
    }
}

TEST(DrawCandidate, ZeroDrawGivesALongFiniteWaitAndTooLongAWaitNone) {
    const std::uint64_t zeroDraw = Testing::streamStateForOutput(0);
    // The check runs on a copy, so that the stream used below still yields the zero.
    std::uint64_t probe = zeroDraw;
    ASSERT_EQ(uniformDraw(probe), 0.0);

    // -log(2^-1022) = 708.4: at 1e-7 per second the wait is about 7.08e18 ns, still a candidate.
    std::uint64_t rng = zeroDraw;
    const CandidateDraw longWait =
        drawCandidate(stateAt(0), Neuron{}, constantHazard(1e-7), 0, kMaxTime, 0.0, rng);
    ASSERT_TRUE(longWait.found);
    // Doubles near 7e18 are 1024 apart, so the tolerance of 1e6 ns allows for rounding in the
    // logarithm and the division.
    EXPECT_NEAR(static_cast<double>(longWait.time), 708.3964185322641 / 1e-7 * 1e9, 1e6);
    EXPECT_EQ(longWait.bound, 1e-7);

    // At half that hazard the wait passes 9e18 ns: no candidate, the bound is kept.
    rng = zeroDraw;
    // The wait would be about 1.4e19 ns, more than a 64-bit time can hold, so it has to be
    // rejected before it is converted to an integer.
    const CandidateDraw tooLong =
        drawCandidate(stateAt(0), Neuron{}, constantHazard(5e-8), 0, kMaxTime, 0.0, rng);
    EXPECT_FALSE(tooLong.found);
    EXPECT_EQ(tooLong.bound, 5e-8);
}

// Near the end of model time s + step would overflow; the draw must neither wrap nor refuse a
// candidate that does fit.
TEST(DrawCandidate, NoOverflowNearTheLargestTime) {
    const std::int64_t nearEnd = kMaxTime - 10;
    int found = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        std::uint64_t rng = seed * 7919;
        // Ten nanoseconds remain while the mean wait is 2 seconds; a sum that wrapped would appear
        // as a found candidate with a negative time.
        const CandidateDraw slow =
            drawCandidate(stateAt(nearEnd), Neuron{}, constantHazard(0.5), nearEnd, kMaxTime, 0.0, rng);
        EXPECT_FALSE(slow.found) << seed;
        EXPECT_EQ(slow.time, 0) << seed;

        // One millisecond remains and the mean wait is 1000 ns. Even a zero draw waits about 708
        // mean waits, or 708,400 ns, so a candidate has to be found for all 200 seeds.
        const std::int64_t from = kMaxTime - 1'000'000;
        rng = seed * 7919;
        const CandidateDraw fast =
            drawCandidate(stateAt(from), Neuron{}, constantHazard(1e6), from, kMaxTime, 0.0, rng);
        if (fast.found) {
            ++found;
            EXPECT_GT(fast.time, from);
            EXPECT_LT(fast.time, kMaxTime);
        }
    }
    EXPECT_EQ(found, 200);
}

TEST(DrawCandidate, StartsAfterTheRefractoryPeriodAndWaitsAtLeastOneNanosecond) {
    State state = stateAt(0);
    state.refractory_until = 5000;
    std::uint64_t rng = 3;
    // At 1e15 per second the mean wait is a millionth of a nanosecond. It still counts as one
    // whole nanosecond, so the candidate comes at 5000 + 1 and time always advances.
    const CandidateDraw draw = drawCandidate(state, Neuron{}, constantHazard(1e15), 0, kMaxTime, 0.0, rng);
    ASSERT_TRUE(draw.found);
    EXPECT_EQ(draw.time, 5001);

    Neuron relative;
    // The refractory time no longer delays the start, so the same draw is counted from 0 and gives
    // 1.
    relative.absolute_refractory = 0;
    rng = 3;
    EXPECT_EQ(drawCandidate(state, relative, constantHazard(1e15), 0, kMaxTime, 0.0, rng).time, 1);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv::Kernel
