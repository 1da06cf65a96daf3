/*
 * Checks how an oscillator bank computes phases, couples oscillators and saves its state to a
 * blob. Phase is a closed form of time, so it can be read without stepping up to that time.
 * Coupling is stepwise state: whole periods change per-oscillator phase offsets, which later phase
 * reads include. Tests with active coupling need a fixed order: setCouplings, then
 * activateCoupling, which edits the bank's own checkpoint and loads it back, then advanceCoupling.
 * Expected values come from hand calculation or a second bank, and several refusals are followed
 * by a look at the state they must leave alone.
 */
#include "jorv/dynamics/oscillator_bank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/oscillator_bank_format.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
// Model time counts nanoseconds: 1 Hz over 250 * kMs is a quarter of a cycle, as the first phase
// case below expects.
constexpr ModelTime kMs = 1'000'000;
constexpr ModelTime kSecond = 1'000'000'000;

// Byte offsets inside a "JORVOSC2" blob.
constexpr std::size_t kStepsAt = 24;
// The flag is the last byte of the 33-byte header, so the first oscillator record starts at byte
// 33.
constexpr std::size_t kFlagAt = 32;

// The spec fields are id, frequency in Hz, starting phase in radians and amplitude. The second
// frequency can vary so that a test can build a bank that differs from another in this one value.
OscillatorBank twoOscillators(double secondFrequency = 2.0) {
    return OscillatorBank({{1, 1.0, 0.0, 1.0}, {2, secondFrequency, 1.0, 0.5}});
}

// Oscillator 1 pulls oscillator 2 once per period.
OscillatorBank coupledBank(double secondFrequency = 2.0, ModelTime period = kMs) {
    // A coupling is written as source id, target id, strength. Both ids must already be in the
    // bank, or setCouplings throws.
    OscillatorBank bank = twoOscillators(secondFrequency);
    bank.setCouplings({{1, 2, 2.0}}, period);
    return bank;
}

void putWord(Blob& bytes, std::size_t at, std::uint64_t value) {
    // Overwrites eight bytes in place without a bounds check, so at + 8 must not pass the end of
    // the blob.
    Orchestration::storeLe64(bytes.data() + at, value);
}

// A bank whose coupling is switched on the only way there is: through a blob with the flag byte set.
void activateCoupling(OscillatorBank& bank, std::uint64_t steps = 0) {
    // Starting from the bank's own checkpoint keeps ids, parameters and period matching, so the
    // load accepts it. Call this after setCouplings, which would set the step count back to 0. A
    // failed ASSERT here leaves just this helper, not the calling test.
    Blob blob = bank.saveCheckpoint();
    blob[kFlagAt] = 1;
    putWord(blob, kStepsAt, steps);
    ASSERT_TRUE(bank.loadCheckpoint(blob));
    ASSERT_TRUE(bank.couplingActive());
}

TEST(OscillatorPhase, IsTheClosedFormPhaseAtAnyTime) {
    // Whole cycles drop out and negative times wrap upwards: 0.5 Hz over 3 s is 1.5 cycles, which
    // leaves pi, and 1 Hz over -250 ms is -0.25 cycles, which becomes 0.75 of a turn.
    const struct {
        double frequency;
        double phase;
        ModelTime t;
        double expected;
    } cases[] = {
        {1.0, 0.0, 250 * kMs, kPi / 2},
        {1.0, 0.0, -250 * kMs, 3 * kPi / 2},
        {0.5, 0.0, 3 * kSecond, kPi},
        {0.5, 0.0, -3 * kSecond, kPi},
        {2.0, 1.0, 0, 1.0},
        {0.0, 7.0, 123 * kSecond, 7.0 - kTwoPi},
        // A million seconds and a quarter: 1.25e6 + 0.3125 cycles, of which only the fraction counts.
        {1.25, 0.1, 1'000'000 * kSecond + 250 * kMs, 0.3125 * kTwoPi + 0.1},
        {1.25, 0.1, -(1'000'000 * kSecond + 250 * kMs), kTwoPi - 0.3125 * kTwoPi + 0.1},
        // 0.375 Hz over 9.2e9 s, close to the int64 limit: 3,450,000,000.9375 cycles.
        {0.375, 0.0, 9'200'000'002 * kSecond + 500 * kMs, 0.9375 * kTwoPi},
    };
    // The upper limit is inclusive because a tiny negative angle plus 2 pi can round to exactly 2
    // pi.
    for (const auto& c : cases) {
        const OscillatorSpec spec{0, c.frequency, c.phase, 1.0};
        const double phase = oscillatorPhase(spec, c.t, 0.0);
        EXPECT_NEAR(phase, c.expected, 1e-9) << c.frequency << " Hz at " << c.t;
        EXPECT_GE(phase, 0.0);
        EXPECT_LE(phase, kTwoPi);
    }
    // The third argument is an offset added to the phase before wrapping: 0 - 0.5 comes out as 2
    // pi - 0.5.
    const OscillatorSpec spec{0, 1.0, 0.0, 1.0};
    EXPECT_NEAR(oscillatorPhase(spec, 0, -0.5), kTwoPi - 0.5, 1e-15);
}

// The results must be exact, not close: 0.75 x 3 = 2.25 leaves 0.25, and 2.5 x 5 = 12.5 leaves
// 0.5.
TEST(OscillatorPhase, FractionOfProductAvoidsTheLargeProduct) {
    EXPECT_EQ(fractionOfProduct(0.75, 0), 0.0);
    EXPECT_EQ(fractionOfProduct(0.75, 1), 0.75);
    EXPECT_EQ(fractionOfProduct(0.75, 3), 0.25);
    EXPECT_EQ(fractionOfProduct(2.5, 5), 0.5);
    // The largest 64-bit count is odd, so half of it ends in 0.5. Converting the count to double
    // first would round it up to 2^64 and lose that half.
    EXPECT_EQ(fractionOfProduct(0.5, std::numeric_limits<std::uint64_t>::max()), 0.5);
    EXPECT_EQ(wrapPhase(-1.0), kTwoPi - 1.0);
    EXPECT_EQ(wrapPhase(kTwoPi + 1.0), std::fmod(kTwoPi + 1.0, kTwoPi));
}

TEST(OscillatorBank, ConstructionRefusesBadOrRepeatedOscillators) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<OscillatorSpec> specs;
        const char* message;
    } cases[] = {
        {{{1, 1.0, 0.0, 1.0}, {1, 2.0, 0.0, 1.0}}, "duplicate JORV oscillator id"},
        {{{1, 1.0, 0.0, -1.0}}, "invalid JORV oscillator parameters"},
        {{{1, -1.0, 0.0, 1.0}}, "invalid JORV oscillator parameters"},
        {{{1, nan, 0.0, 1.0}}, "invalid JORV oscillator parameters"},
        {{{1, inf, 0.0, 1.0}}, "invalid JORV oscillator parameters"},
        {{{1, 1.0, inf, 1.0}}, "invalid JORV oscillator parameters"},
        {{{1, 1.0, 0.0, nan}}, "invalid JORV oscillator parameters"},
        // Parameters are checked before the id, oscillator by oscillator.
        {{{1, 1.0, 0.0, 1.0}, {1, 1.0, 0.0, -1.0}}, "invalid JORV oscillator parameters"},
    };
    // The exception type and the exact text both matter here, so rewording a message breaks this
    // test.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidOscillator>([&] { OscillatorBank bank(c.specs); }), c.message);
    }
    // Ids need not be sorted: the index is the position in the constructor list, so id 7 is 0 and
    // id 3 is 1. Zero frequency and zero amplitude are accepted.
    const OscillatorBank bank({{7, 0.0, 0.0, 0.0}, {3, 1.0, 0.0, 1.0}});
    EXPECT_EQ(bank.indexOf(7), 0U);
    EXPECT_EQ(bank.indexOf(3), 1U);
    EXPECT_EQ(errorOf<InvalidOscillator>([&] { bank.indexOf(4); }), "unknown JORV oscillator id");
    EXPECT_EQ(bank.phaseOffsets(), (std::vector<double>{0.0, 0.0}));
    EXPECT_FALSE(bank.couplingActive());
}

TEST(OscillatorBank, AllPhasesInIndexOrderAndNeuronListsOnRequest) {
    OscillatorBank bank({{5, 1.0, 0.0, 1.0}, {2, 0.5, 0.0, 1.0}});
    const std::vector<PhaseReading> all = bank.allPhases(250 * kMs);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].id, 5U);
    EXPECT_EQ(all[0].phase, bank.phaseAt(5, 250 * kMs));
    EXPECT_EQ(all[1].id, 2U);
    // 0.5 Hz over 250 ms is 0.125 of a cycle, or pi / 4.
    EXPECT_NEAR(all[1].phase, kPi / 4, 1e-15);

    EXPECT_TRUE(bank.neuronOscillators(0).empty());
    EXPECT_TRUE(bank.neuronPhases(1'000'000, 0).empty());
    // Id 2 exists and id 9 does not. The list must be checked as a whole before it is stored, or
    // neuron 3 would keep half of it.
    EXPECT_EQ(errorOf<InvalidOscillator>([&] {
                  bank.setNeuronOscillators(3, {2, 9});
              }),
              "unknown JORV oscillator id");
    EXPECT_TRUE(bank.neuronOscillators(3).empty());
    bank.setNeuronOscillators(3, {2, 5});
    // Readings follow the neuron's own list, here 2 then 5, while allPhases gave 5 then 2.
    EXPECT_EQ(bank.neuronPhases(3, 250 * kMs), (std::vector<PhaseReading>{all[1], all[0]}));
    EXPECT_TRUE(bank.neuronOscillators(2).empty());
}

TEST(OscillatorBank, SetCouplingsRefusesBadCouplingsAndChangesNothing) {
    OscillatorBank bank = twoOscillators();
    // A valid setting goes in first; its 4 ms period, unlike the periods tried below, shows
    // whether a refused call wrote anything.
    bank.setCouplings({{1, 2, 0.5}}, 4 * kMs);
    const struct {
        std::vector<OscillatorCoupling> couplings;
        ModelTime period;
        const char* message;
    } cases[] = {
        {{{1, 99, 0.5}}, kMs, "unknown JORV oscillator id"},
        {{{99, 1, 0.5}}, kMs, "unknown JORV oscillator id"},
        {{{1, 2, 0.5}}, 0, "oscillator coupling period must be positive"},
        {{{1, 2, 0.5}}, -kMs, "oscillator coupling period must be positive"},
        {{{1, 2, 0.5}, {2, 1, std::numeric_limits<double>::infinity()}},
         kMs,
         "oscillator coupling strength must be finite"},
        {{{1, 2, std::numeric_limits<double>::quiet_NaN()}},
         kMs,
         "oscillator coupling strength must be finite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidOscillator>([&] { bank.setCouplings(c.couplings, c.period); }), c.message);
        EXPECT_EQ(bank.couplingPeriod(), 4 * kMs);
    }
    // A period of 0 is accepted when the coupling list is empty, though the same period with a
    // coupling is refused above.
    bank.setCouplings({}, 0);
    EXPECT_EQ(bank.couplingPeriod(), 0);
    EXPECT_FALSE(bank.couplingActive());
}

TEST(OscillatorBank, CouplingWaitsUntilSwitchedOnAndNeverRunsBackwards) {
    OscillatorBank fresh = twoOscillators();
    // A new bank stands at coupling time 0, so even -1 counts as the past, with no couplings set.
    EXPECT_EQ(errorOf<InvalidOscillator>([&] { fresh.advanceCoupling(-1); }),
              "oscillator coupling advanced into the past");

    OscillatorBank idle = twoOscillators();
    idle.setCouplings({{1, 2, 5.0}}, kMs);
    // Ten periods pass, yet no step is counted, because setCouplings alone does not switch
    // coupling on.
    idle.advanceCoupling(10 * kMs);
    EXPECT_EQ(idle.couplingSteps(), 0U);
    EXPECT_EQ(idle.phaseOffsets(), (std::vector<double>{0.0, 0.0}));
}

TEST(OscillatorBank, CouplingTakesWholeStepsWithThePhasesBeforeEachStep) {
    const double strength = 3.0;
    OscillatorBank bank = twoOscillators();
    bank.setCouplings({{1, 2, strength}, {2, 2, 100.0}}, kMs);
    activateCoupling(bank);

    // 2.5 ms holds two whole 1 ms steps, taken at 0 and 1 ms. The remaining half is not applied,
    // so coupling time stays at 2 ms.
    bank.advanceCoupling(2 * kMs + 500'000);
    EXPECT_EQ(bank.couplingSteps(), 2U);
    EXPECT_EQ(bank.couplingTime(), 2 * kMs);

    // The same two steps by hand. The self-coupling sees a zero difference and adds nothing; the
    // source's offset stays 0.
    const OscillatorSpec source{1, 1.0, 0.0, 1.0};
    const OscillatorSpec target{2, 2.0, 1.0, 0.5};
    double offset = 0.0;
    // Step one: the source is at 0 and the target at 1, so d = -1 and the change is sin(-1) x 3 x
    // 0.001, about -0.00252, which wraps to about 6.28066. The 0.001 is the period in seconds. The
    // comparison below is exact, so the order of operations has to match the bank's.
    for (const ModelTime tc : {ModelTime{0}, kMs}) {
        const double d = oscillatorPhase(source, tc, 0.0) - oscillatorPhase(target, tc, offset);
        offset = wrapPhase(offset + (0.0 + portableSin(d) * strength * 0.001));
    }
    EXPECT_EQ(bank.phaseOffsets()[0], 0.0);
    EXPECT_EQ(bank.phaseOffsets()[1], offset);
    EXPECT_NE(offset, 0.0);
    // Reading a phase at 7 ms uses the offset as it stands and takes no further steps.
    EXPECT_EQ(bank.phaseAt(2, 7 * kMs), oscillatorPhase(target, 7 * kMs, offset));

    // One nanosecond short of 3 ms does not complete the third step; 3 ms exactly does.
    bank.advanceCoupling(3 * kMs - 1);
    EXPECT_EQ(bank.couplingSteps(), 2U);
    bank.advanceCoupling(3 * kMs);
    EXPECT_EQ(bank.couplingSteps(), 3U);
    EXPECT_EQ(errorOf<InvalidOscillator>([&] { bank.advanceCoupling(3 * kMs - 1); }),
              "oscillator coupling advanced into the past");

    // setCouplings restarts the count but leaves coupling switched on.
    bank.setCouplings({{1, 2, strength}}, 2 * kMs);
    EXPECT_EQ(bank.couplingSteps(), 0U);
    EXPECT_TRUE(bank.couplingActive());
}

TEST(OscillatorBank, CouplingStopsAtTheEndOfModelTime) {
    const ModelTime max = std::numeric_limits<ModelTime>::max();
    OscillatorBank bank = twoOscillators();
    bank.setCouplings({{1, 2, 1.0}}, kMs);
    // The int64 maximum holds 9,223,372,036,854 whole milliseconds. Loading a count two below that
    // avoids running trillions of steps.
    const std::uint64_t lastSteps = static_cast<std::uint64_t>(max / kMs);
    activateCoupling(bank, lastSteps - 2);
    bank.advanceCoupling(max - kMs);
    EXPECT_EQ(bank.couplingSteps(), lastSteps - 1);
    // The last step fits; the one after it would end beyond the int64 range, and the step already
    // taken stays applied.
    const double before = bank.phaseOffsets()[1];
    EXPECT_EQ(errorOf<TimeOverflow>([&] { bank.advanceCoupling(max); }), "JORV model time overflow");
    EXPECT_EQ(bank.couplingSteps(), lastSteps);
    EXPECT_NE(bank.phaseOffsets()[1], before);
}

TEST(OscillatorBank, BlobLayoutAndRoundTrip) {
    OscillatorBank bank = coupledBank();
    activateCoupling(bank);
    bank.advanceCoupling(5 * kMs);
    const Blob blob = bank.saveCheckpoint();
    ASSERT_EQ(blob.size(), kOscillatorBankHeaderBytes + 2 * kOscillatorRecordBytes);
    // The sizes are repeated as plain numbers so that a changed format constant fails here: 33 +
    // 72 = 105 bytes. That leaves no room for the coupling list, so a loading bank must get its
    // couplings from setCouplings.
    EXPECT_EQ(blob.size(), 33U + 36U * 2U);
    EXPECT_EQ(std::memcmp(blob.data(), "JORVOSC2", 8), 0);
    EXPECT_EQ(blob[8], 2);
    EXPECT_EQ(blob[16], 0x40);  // 1,000,000 = 0x0F4240
    EXPECT_EQ(blob[kStepsAt], 5);
    EXPECT_EQ(blob[kFlagAt], 1);
    EXPECT_EQ(blob[33], 1);  // first id
    EXPECT_EQ(blob[33 + 36], 2);

    OscillatorBank restored = coupledBank();
    ASSERT_TRUE(restored.loadCheckpoint(blob));
    EXPECT_EQ(restored.saveCheckpoint(), blob);
    EXPECT_EQ(restored.phaseAt(2, 9 * kMs), bank.phaseAt(2, 9 * kMs));
    // Continuing both banks for three more steps shows that the blob carries what later steps
    // depend on.
    restored.advanceCoupling(8 * kMs);
    bank.advanceCoupling(8 * kMs);
    EXPECT_EQ(restored.saveCheckpoint(), bank.saveCheckpoint());
}

TEST(OscillatorBank, LoadRefusesAnotherBankOrBrokenBytes) {
    OscillatorBank source = coupledBank();
    activateCoupling(source);
    source.advanceCoupling(3 * kMs);
    const Blob blob = source.saveCheckpoint();

    // These three banks differ from the source in one respect: a frequency, the period, or the
    // number of oscillators.
    OscillatorBank otherFrequency = coupledBank(2.5, kMs);
    EXPECT_FALSE(otherFrequency.loadCheckpoint(blob));
    OscillatorBank otherPeriod = coupledBank(2.0, 2 * kMs);
    EXPECT_FALSE(otherPeriod.loadCheckpoint(blob));
    OscillatorBank oneOscillator({{1, 1.0, 0.0, 1.0}});
    EXPECT_FALSE(oneOscillator.loadCheckpoint(blob));

    const auto changed = [&](auto edit) {
        Blob copy = blob;
        edit(copy);
        return copy;
    };
    // The target matches the source but has its coupling off and no steps, so a partial load would
    // show in its checkpoint.
    OscillatorBank target = coupledBank(2.0, kMs);
    const Blob before = target.saveCheckpoint();
    const Blob broken[] = {
        changed([](Blob& b) { b[kFlagAt] = 2; }),
        changed([](Blob& b) { b[0] = 'X'; }),
        changed([](Blob& b) { b[33] = 3; }),                                        // another id
        changed([](Blob& b) { b[33 + 4 + 8 + 8 + 7] ^= 0x40; }),                    // another amplitude
        changed([](Blob& b) { putWord(b, 33 + 28, 0x7FF8000000000000ULL); }),       // NaN offset
        changed([](Blob& b) { putWord(b, 33 + 36 + 28, 0x7FF0000000000000ULL); }),  // infinite offset
        changed([](Blob& b) { putWord(b, kStepsAt, 9'223'372'036'855ULL); }),  // steps x period overflows
        changed([](Blob& b) { b.push_back(0); }),
    };
    // A record is 36 bytes: a 4-byte id, then frequency, phase, amplitude and offset of 8 bytes,
    // so the offset sits at 28 within it.
    for (const Blob& bytes : broken) {
        EXPECT_FALSE(target.loadCheckpoint(bytes));
        EXPECT_EQ(target.saveCheckpoint(), before);
    }
    Testing::expectEveryPrefixRefused(
        blob, [&](std::span<const std::uint8_t> prefix) { return target.loadCheckpoint(prefix); },
        [&] { return target.saveCheckpoint(); });
    // One step fewer than the refused count still fits: 9,223,372,036,854 x 1,000,000 is below the
    // int64 maximum. This load changes the target, so it has to come last.
    ASSERT_TRUE(target.loadCheckpoint(changed([](Blob& b) { putWord(b, kStepsAt, 9'223'372'036'854ULL); })));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
