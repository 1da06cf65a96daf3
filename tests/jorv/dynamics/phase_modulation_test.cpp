/*
 * Checks how bindings between a neuron and oscillators become a phase drive, a sum of sines for
 * the kernel, and an upper bound on that drive. Bindings are added to a PhaseModulation over an
 * oscillator bank; its gain scales them when a drive or bound is built, and bindings that do not
 * drive are left out. The bound adds up the largest value of each sine over the interval, which
 * the sine helpers supply. The last test joins these parts and compares kernel values with the
 * bound over many random windows. Shorter tests cover fire phase samples and neutral modulation
 * gains.
 */
#include "jorv/dynamics/phase_modulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/modulation_gains.hpp"
#include "jorv/dynamics/sine_bounds.hpp"
#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "random/split_mix64.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr ModelTime kMs = 1'000'000;

// The offset is in radians and is added to the oscillator's own phase.
PhaseBinding binding(std::uint32_t oscillator, std::uint8_t target, double amplitude, double offset = 0.0) {
    return {oscillator, target, amplitude, offset};
}

TEST(SineBounds, MaxAndMinOverAnInterval) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The arguments are a start angle and a width, not two ends. From 0 over pi the interval holds
    // the peak at pi / 2, so the result is exactly 1; from pi over pi / 2 the sine falls, so the
    // start wins.
    EXPECT_EQ(maxSinOver(0.0, kPi), 1.0);
    EXPECT_EQ(maxSinOver(kPi, kPi / 2), portableSin(kPi));
    EXPECT_LT(std::fabs(maxSinOver(kPi, kPi / 2)), 1e-15);
    // A full turn contains a peak wherever it starts. A NaN width also gives 1, the largest value
    // a sine can have, so the bound still holds.
    for (const double x : {-100.0, -1.0, 0.0, 2.0, 1e6}) {
        EXPECT_EQ(maxSinOver(x, kTwoPi), 1.0) << x;
        EXPECT_EQ(maxSinOver(x, nan), 1.0) << x;
    }
    // A peak just past the end still counts within the 1e-12 widening, not beyond it.
    EXPECT_EQ(maxSinOver(0.0, kPi / 2 - 0.5e-12), 1.0);
    // Here the peak is a millionth of a radian away, so the result is the sine at the right end,
    // moved out by the 1e-12 widening.
    EXPECT_EQ(maxSinOver(0.0, kPi / 2 - 1e-6), portableSin(kPi / 2 - 1e-6 + 1e-12));
    // Rising and falling intervals take their larger end.
    EXPECT_EQ(maxSinOver(-1.0, 0.5), portableSin(-1.0 + 0.5 + 1e-12));
    EXPECT_EQ(maxSinOver(2.0, 0.5), portableSin(2.0));
    // The next peak after theta is found in any turn.
    EXPECT_EQ(maxSinOver(-kTwoPi * 3 + 1.0, 0.6), 1.0);
    // The interval from pi to 2 pi contains the low point at 3 pi / 2. The minimum is the negated
    // maximum of the interval shifted by pi, since sin(x + pi) = -sin(x).
    EXPECT_EQ(minSinOver(kPi, kPi), -1.0);
    EXPECT_EQ(minSinOver(0.0, 1.0), -maxSinOver(kPi, 1.0));
    EXPECT_LT(minSinOver(0.0, 1.0), 1e-15);
}

TEST(PhaseModulation, SignedAmplitudePerTarget) {
    // The oscillator's amplitude of 2 times the binding's 0.5 makes 1.0 at gain 1, so the expected
    // values show the gain and the target's sign directly.
    const OscillatorBank bank({{4, 1.0, 0.0, 2.0}});
    PhaseModulation modulation(bank);
    const struct {
        std::uint8_t target;
        double gain;
        double expected;
    } cases[] = {
        {PhaseTarget::kExcitability, 1.0, 1.0},   {PhaseTarget::kThreshold, 1.0, -1.0},
        {PhaseTarget::kSynapticGain, 1.0, 0.0},   {PhaseTarget::kPlasticityGain, 1.0, 0.0},
        {PhaseTarget::kExcitability, 0.25, 0.25}, {PhaseTarget::kThreshold, 0.25, -0.25},
        {PhaseTarget::kThreshold, 0.0, -0.0},     {7, 1.0, 0.0},
    };
    // Excitability counts positive, threshold negative, and other targets, even the unknown 7,
    // give 0 instead of an error. Since -0.0 equals 0.0, the sign of a zero is not tested. int{}
    // makes a failure print the target as a number, not a character.
    for (const auto& c : cases) {
        modulation.setGain(c.gain);
        EXPECT_EQ(modulation.signedAmplitude(binding(4, c.target, 0.5)), c.expected) << int{c.target};
    }
}

TEST(PhaseModulation, RefusesUnknownOscillatorsNonFiniteBindingsAndBadGains) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const OscillatorBank bank({{4, 1.0, 0.0, 2.0}});
    PhaseModulation modulation(bank);
    // One accepted binding goes in first, so the size check below can tell whether a refused one
    // was stored. It counts as a binding though its target does not drive.
    modulation.addBinding(binding(4, PhaseTarget::kPlasticityGain, 0.5));
    EXPECT_EQ(errorOf<InvalidOscillator>([&] { modulation.addBinding(binding(5, 0, 0.5)); }),
              "unknown JORV oscillator id");
    for (const PhaseBinding& bad : {binding(4, 0, nan), binding(4, 0, inf), binding(4, 0, 1.0, -inf)}) {
        EXPECT_EQ(errorOf<InvalidPhaseModulation>([&] { modulation.addBinding(bad); }),
                  "phase modulation must be finite");
    }
    EXPECT_EQ(modulation.bindings().size(), 1U);
    for (const double gain : {-0.1, nan, inf}) {
        EXPECT_EQ(errorOf<InvalidPhaseModulation>([&] { modulation.setGain(gain); }),
                  "oscillator gain must be finite and >= 0");
    }
    // The starting gain of 1 must survive the three refused values.
    EXPECT_EQ(modulation.gain(), 1.0);
}

TEST(PhaseModulation, DriveAndBoundForEachTarget) {
    const OscillatorBank bank({{1, 2.0, 0.3, 2.0}, {2, 5.0, 1.0, 1.0}});
    PhaseModulation modulation(bank);
    modulation.addBinding(binding(1, PhaseTarget::kExcitability, 0.5, 0.25));
    modulation.addBinding(binding(2, PhaseTarget::kSynapticGain, 3.0));
    modulation.addBinding(binding(2, PhaseTarget::kThreshold, 0.5, -1.0));
    modulation.addBinding(binding(1, PhaseTarget::kExcitability, 0.0));
    // The sum takes absolute values: 0.5 x 2 = 1 for excitability and 0.5 x 1 for threshold,
    // together 1.5. The synaptic gain binding of 3 and the zero amplitude add nothing.
    EXPECT_EQ(modulation.amplitudeSum(), 1.5);

    const ModelTime origin = 40 * kMs;
    // The bound is passed through as given: 1.75 comes back, not the 1.5 the bindings add up to.
    const PhaseDrive drive = modulation.buildPhaseDrive(origin, 1.75);
    EXPECT_EQ(drive.origin, origin);
    EXPECT_EQ(drive.base, 0.0);
    EXPECT_EQ(drive.bound, 1.75);
    // Terms are packed in binding order, so the threshold binding, added third, becomes term 1.
    ASSERT_EQ(drive.term_count, 2);
    EXPECT_EQ(drive.terms[0].amplitude, 1.0);
    // The phase is taken at the drive's origin and the offset added without wrapping again. Omega
    // is in radians per nanosecond, so the kernel can multiply it by model time since the origin.
    EXPECT_EQ(drive.terms[0].phase, bank.phaseAt(1, origin) + 0.25);
    EXPECT_EQ(drive.terms[0].omega, 2.0 * kTwoPi / 1e9);
    EXPECT_EQ(drive.terms[1].amplitude, -0.5);
    EXPECT_EQ(drive.terms[1].phase, bank.phaseAt(2, origin) - 1.0);
    EXPECT_EQ(drive.terms[1].omega, 5.0 * kTwoPi / 1e9);
    // Unused slots must hold zeros, not leftovers.
    for (int i = 2; i < kMaxPhaseTerms; ++i) {
        EXPECT_EQ(drive.terms[i].amplitude, 0.0);
        EXPECT_EQ(drive.terms[i].phase, 0.0);
        EXPECT_EQ(drive.terms[i].omega, 0.0);
    }
    // The kernel's drive at the origin is the two terms' sines.
    EXPECT_EQ(Kernel::phaseDriveValue(drive, origin),
              0.0 + portableSin(drive.terms[0].phase) * 1.0 + portableSin(drive.terms[1].phase) * -0.5);

    // Over an empty interval the bound is the drive itself, up to the 1e-12 widening.
    const double atOrigin = 1.0 * std::sin(drive.terms[0].phase) - 0.5 * std::sin(drive.terms[1].phase);
    // With no time passing, the maximum of each term is its value at the origin, so the bound has
    // to meet the drive and not just lie above it.
    EXPECT_NEAR(modulation.phaseBound(origin, origin), atOrigin, 1e-11);
    // A whole period of both oscillators reaches both extremes.
    EXPECT_EQ(modulation.phaseBound(origin, origin + 1000 * kMs), 1.5);
    EXPECT_EQ(errorOf<InvalidPhaseModulation>([&] { modulation.phaseBound(10, 5); }),
              "phase bound interval runs backwards");

    // The gain applies when a drive or bound is built, so changing it after the bindings were
    // added still silences them.
    modulation.setGain(0.0);
    EXPECT_EQ(modulation.buildPhaseDrive(origin, 0.0).term_count, 0);
    EXPECT_EQ(modulation.phaseBound(origin, origin + kMs), 0.0);
}

TEST(PhaseModulation, AtMostEightDrivingBindingsPerNeuron) {
    const OscillatorBank bank({{1, 3.0, 0.0, 1.0}});
    PhaseModulation modulation(bank);
    // Fills the capacity with both driving targets in turn, showing that positive and negative
    // terms share one limit.
    for (int i = 0; i < kMaxPhaseTerms; ++i) {
        modulation.addBinding(
            binding(1, i % 2 == 0 ? PhaseTarget::kExcitability : PhaseTarget::kThreshold, 0.1));
    }
    // Neither a non-driving target nor a zero amplitude takes a slot, so the drive still builds at
    // full capacity.
    modulation.addBinding(binding(1, PhaseTarget::kPlasticityGain, 0.1));
    modulation.addBinding(binding(1, PhaseTarget::kExcitability, 0.0));
    EXPECT_EQ(modulation.buildPhaseDrive(0, 1.0).term_count, kMaxPhaseTerms);

    // addBinding accepts the extra binding; the capacity is checked when the drive is built.
    modulation.addBinding(binding(1, PhaseTarget::kThreshold, 0.1));
    EXPECT_EQ(errorOf<InvalidPhaseModulation>([&] { modulation.buildPhaseDrive(0, 1.0); }),
              "a neuron exceeds the kernel phase-binding capacity");
    // With the gain at 0 nothing drives, so nothing exceeds the capacity.
    modulation.setGain(0.0);
    EXPECT_EQ(modulation.buildPhaseDrive(0, 1.0).term_count, 0);
}

TEST(PhaseModulation, FirePhaseSampleReadsTheNeuronsOscillators) {
    OscillatorBank bank({{1, 1.0, 0.0, 1.0}, {2, 0.5, 0.0, 1.0}});
    // A neuron without an oscillator list yields an empty sample, not an error.
    EXPECT_TRUE(makeFirePhaseSample(bank, 3, 250 * kMs).phases.empty());
    bank.setNeuronOscillators(3, {2});
    const FirePhaseSample sample = makeFirePhaseSample(bank, 3, 250 * kMs);
    EXPECT_EQ(sample.time, 250 * kMs);
    EXPECT_EQ(sample.neuron, 3U);
    EXPECT_EQ(sample.phases, (std::vector<PhaseReading>{{2, bank.phaseAt(2, 250 * kMs)}}));
}

TEST(ModulationGains, StartNeutralAndRefuseUnknownKinds) {
    const ModulationGains gains;
    // The loop needs valid kinds and the checks below need 9 to be unknown, so
    // kModulationKindCount must stay at 9 or below for this test to hold.
    for (std::uint8_t kind = 0; kind < kModulationKindCount; ++kind) {
        EXPECT_EQ(gains.gain(kind), 1.0);
        EXPECT_FALSE(gains.suppressed(kind));
    }
    EXPECT_TRUE(gains.list.empty());
    EXPECT_THROW(gains.gain(9), std::out_of_range);
    EXPECT_THROW(gains.suppressed(9), std::out_of_range);
}

// Advances the shared state by one draw and scales the result to the range from low to high.
// Adding or moving a call changes the random cases after it.
double uniform(std::uint64_t& state, double low, double high) {
    return low + (high - low) * Runtime::uniformFromDraw(Runtime::splitMixNext(state));
}

// The property the kernel's thinning rests on: inside every window, the drive the kernel evaluates
// never exceeds the bound the runtime hands it with the drive.
TEST(PhaseModulation, WindowDriveNeverExceedsItsBound) {
#if defined(__SANITIZE_ADDRESS__)
    // Address-sanitized builds run slower, so they check a tenth of the neurons.
    constexpr int kNeurons = 30;
#else
    constexpr int kNeurons = 300;
#endif
    constexpr int kWindows = 12;
    constexpr int kPoints = 1000;
    std::uint64_t rng = 0x5EED;

    std::vector<OscillatorSpec> specs;
    for (std::uint32_t id = 0; id < 6; ++id) {
        // Values inside braces are evaluated left to right, so frequency, phase and amplitude take
        // their draws in that order.
        specs.push_back({id, uniform(rng, 0.0, 120.0), uniform(rng, -10.0, 10.0), uniform(rng, 0.0, 3.0)});
    }
    specs.push_back({6, 0.0, 1.0, 1.0});  // a constant drive
    const OscillatorBank bank(specs);

    std::uint64_t checked = 0;
    for (int n = 0; n < kNeurons; ++n) {
        PhaseModulation modulation(bank);
        const int bindings = 1 + static_cast<int>(uniform(rng, 0.0, 10.0));
        for (int b = 0; b < bindings; ++b) {
            // Truncation turns the draw into an id from 0 to 6, which includes the constant
            // oscillator.
            const auto id = static_cast<std::uint32_t>(uniform(rng, 0.0, 7.0));
            const auto target = static_cast<std::uint8_t>(uniform(rng, 0.0, 2.5));  // mostly driving targets
            modulation.addBinding(binding(id, target, uniform(rng, -2.0, 2.0), uniform(rng, -7.0, 7.0)));
        }
        // Taken once per neuron while the gain is still the starting 1, then handed unchanged to
        // its windows along with the neuron's gain.
        const double bindingBound = modulation.amplitudeSum();
        // Every third neuron keeps a gain of exactly 1, and even ones use 1 ms windows; the others
        // draw a gain up to 2 or a width up to 20 ms.
        const double gain = n % 3 == 0 ? 1.0 : uniform(rng, 0.0, 2.0);
        const ModelTime width = n % 2 == 0 ? kMs : static_cast<ModelTime>(uniform(rng, 1.0, 20.0 * kMs));
        ModelTime start = static_cast<ModelTime>(uniform(rng, -1e15, 1e15));
        // Each window starts where the previous one ended. Starts lie within a million seconds
        // either side of 0, so negative times are covered too.
        for (int w = 0; w < kWindows; ++w, start += width) {
            PhaseDrive drive;
            try {
                drive = windowPhaseDrive(modulation, gain, start, start + width, bindingBound);
            } catch (const InvalidPhaseModulation&) {
                // This leaves the window loop alone; the next neuron still runs.
                break;  // more than eight driving bindings: refused before any run
            }
            for (int k = 0; k < kPoints; ++k) {
                // Multiplying before the integer division makes k = 0 hit the start and k = 999
                // the exact end, so both edges are tested.
                const ModelTime t = start + width * k / (kPoints - 1);
                const double value = Kernel::phaseDriveValue(drive, t);
                // No tolerance is allowed: rounding in the kernel's sines must already be covered
                // by the bound.
                ASSERT_LE(value, drive.bound) << "neuron " << n << " window " << start << " point " << t;
                ++checked;
            }
        }
    }
    // Guards against passing with little tested because too many neurons were refused: with 300
    // neurons, more than 1,800,000 points must have been compared.
    EXPECT_GT(checked, static_cast<std::uint64_t>(kNeurons) * kWindows * kPoints / 2);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
