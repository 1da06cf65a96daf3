/*
 * Checks a bank that keeps, for each neuron, three channels of exponentially decaying values, one
 * value per time constant. An add brings the neuron's values forward to its time and then raises
 * one channel, while a sample computes decayed values without storing them. A neuron's time may
 * not run backwards, and refused calls must leave the checkpoint bytes as they were. The later
 * tests fix the blob layout and its checksum, and show that a load either restores the state or
 * changes nothing.
 */
#include "jorv/dynamics/return_trace_bank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/return_trace_format.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr ModelTime kMs = 1'000'000;

// Writes over existing bytes and does not grow the blob, so the eight bytes must already be there.
void putWord(Blob& bytes, std::size_t at, std::uint64_t value) {
    Orchestration::storeLe64(bytes.data() + at, value);
}

// Rewrites the checksum so that only the edited content decides.
void reseal(Blob& bytes) {
    // The last eight bytes hold the checksum of those before them, so call this after the other
    // edits, including ones that change the size.
    putWord(bytes, bytes.size() - 8, fnv1a64(std::span(bytes).first(bytes.size() - 8)));
}

TEST(ReturnTraceBank, ConstructionChecksInOrder) {
    const struct {
        std::uint64_t neurons;
        std::vector<ModelTime> constants;
        const char* message;
    } cases[] = {
        {0, {}, "return trace bank must contain a neuron"},
        {1, {}, "return trace bank needs a time constant"},
        {1, {10, 0}, "return trace time constants must be positive"},
        {1, {-5}, "return trace time constants must be positive"},
    };
    // The first case breaks two rules, no neurons and no constants, and must report the neurons.
    // In {10, 0} the second constant fails, so checking the first alone is not enough.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { ReturnTraceBank bank(c.neurons, c.constants); }),
                  c.message);
    }
    // 3 x N x K beyond what can be addressed is refused before anything is allocated.
    EXPECT_THROW(ReturnTraceBank(std::uint64_t{1} << 62, {1, 2}), std::length_error);
}

TEST(ReturnTraceBank, EveryTimeConstantOfTheChannelDecaysFromTheFullAmplitude) {
    // With constants of 10 and 100 ms, one add of 1 at time 0 has decayed by 10 ms to exp(-1) and
    // exp(-0.1).
    ReturnTraceBank bank(2, {10 * kMs, 100 * kMs});
    bank.add(0, 0, 0, 1.0);
    const ReturnTraceSample s = bank.sample(0, 10 * kMs);
    // Results are indexed by channel, then by time constant. Both constants start from the full
    // amplitude; it is not split between them.
    EXPECT_EQ(s.channels[0], (std::vector<double>{portableExp(-1.0), portableExp(-0.1)}));
    EXPECT_NEAR(s.channels[0][0], std::exp(-1.0), 1e-15);
    EXPECT_NEAR(s.channels[0][1], std::exp(-0.1), 1e-15);
    EXPECT_EQ(s.channels[1], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(s.channels[2], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(bank.sample(1, 10 * kMs).channels[0], (std::vector<double>{0.0, 0.0}));

    // A later add decays every channel to its time first, then adds to its own channel only.
    bank.add(0, 5 * kMs, 2, -0.5);
    // The add at 5 ms above works although the bank was sampled at 10 ms, because sampling does
    // not move the neuron's stored time.
    bank.add(0, 10 * kMs, 0, 0.25);
    const ReturnTraceSample later = bank.sample(0, 10 * kMs);
    // The first value decays in two stages of 5 ms, so it is exp(-0.5) applied twice plus 0.25,
    // about 0.618. The comparison is exact, so one factor of exp(-1) could differ in the last bit.
    EXPECT_EQ(later.channels[0][0],
              portableExp(-5.0 * kMs / (10.0 * kMs)) * (portableExp(-0.5) * 1.0) + 0.25);
    EXPECT_EQ(later.channels[2][1], portableExp(-0.05) * -0.5);
    // A second sample gives the same values, since the first changed nothing.
    EXPECT_EQ(bank.sample(0, 10 * kMs).channels, later.channels);
}

TEST(ReturnTraceBank, RefusalsChangeNothing) {
    ReturnTraceBank bank(2, {kMs});
    bank.add(1, 10 * kMs, 1, 1.0);
    const Blob before = bank.saveCheckpoint();
    // Neuron 1 stands at 10 ms, so 5 ms is the past for both add and sample.
    EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { bank.add(1, 5 * kMs, 0, 1.0); }),
              "return trace advanced into the past");
    EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { bank.sample(1, 5 * kMs); }),
              "return trace advanced into the past");
    for (const double x :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { bank.add(1, 20 * kMs, 0, x); }),
                  "return trace amplitude must be finite");
    }
    // Neuron 0 can still be used at time 0, because times are kept per neuron. The value 1e308
    // fits a double, but adding it again would give 2e308, beyond the maximum of about 1.8e308.
    bank.add(0, 0, 2, 1e308);
    const Blob full = bank.saveCheckpoint();
    EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { bank.add(0, 0, 2, 1e308); }),
              "return trace value must stay finite");
    EXPECT_EQ(bank.saveCheckpoint(), full);

    // Repeats the first add on a new bank to get back to the state in before, which the first bank
    // has since left.
    ReturnTraceBank other(2, {kMs});
    other.add(1, 10 * kMs, 1, 1.0);
    ASSERT_EQ(other.saveCheckpoint(), before);
    // Plain standard errors, not substrate classes.
    const auto typeOfError = [](auto action) -> const std::type_info& {
        // Catching by base reference keeps the thrown object's real type, so typeid names it
        // exactly, whereas a handler for std::out_of_range would also take derived classes.
        // typeid(void) stands for nothing thrown.
        try {
            action();
        } catch (const std::exception& error) {
            return typeid(error);
        }
        return typeid(void);
    };
    // With two neurons and three channels, index 2 and channel 3 are the first values out of
    // range.
    EXPECT_EQ(typeOfError([&] { other.add(2, 20 * kMs, 0, 1.0); }), typeid(std::out_of_range));
    EXPECT_EQ(errorOf<std::out_of_range>([&] { other.sample(2, 20 * kMs); }),
              "return trace neuron is outside the bank");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { other.add(0, 20 * kMs, 3, 1.0); }),
              "return trace channel does not exist");
    EXPECT_EQ(other.saveCheckpoint(), before);
}

TEST(ReturnTraceBank, SmallValuesUnderflowToZeroWithoutAThreshold) {
    ReturnTraceBank bank(1, {1000});
    bank.add(0, 0, 0, 1e-300);
    double previous = 1e-300;
    bool sawSubnormal = false;
    // Each step is one time constant, so step n reads 1e-300 x exp(-n) from the same stored value.
    // Step 18 gives about 1.5e-308, already subnormal, and step 55 about 1.3e-324, which rounds to
    // zero.
    for (ModelTime t = 1000; t <= 60'000; t += 1000) {
        const double v = bank.sample(0, t).channels[0][0];
        EXPECT_LT(v, previous) << t;
        sawSubnormal = sawSubnormal || std::fpclassify(v) == FP_SUBNORMAL;
        previous = v;
        // The loop has to end here, since another zero would not be less than the previous one.
        if (v == 0.0) {
            break;
        }
    }
    EXPECT_TRUE(sawSubnormal);
    EXPECT_EQ(previous, 0.0);
    // A value just above the smallest subnormal is still kept.
    EXPECT_GT(bank.sample(0, 53'000).channels[0][0], 0.0);
}

TEST(ReturnTraceBank, BlobSizeLayoutAndGoldenChecksum) {
    for (const std::uint64_t n : {1U, 3U}) {
        // The parts are a 24-byte header, two constants of 8 bytes, then per neuron an 8-byte time
        // and six 8-byte values, and an 8-byte checksum: 104 bytes for one neuron.
        EXPECT_EQ(ReturnTraceBank(n, {kMs, 2 * kMs}).saveCheckpoint().size(), 24 + 16 + 8 * n + 48 * n + 8);
    }
    ReturnTraceBank tiny(1, {1000});
    tiny.add(0, 0, 0, 0.5);
    const Blob blob = tiny.saveCheckpoint();
    // With one constant the values take 24 bytes, so 24 + 8 + 8 + 24 + 8 = 72 and the checksum
    // starts at byte 64.
    ASSERT_EQ(blob.size(), 72U);
    EXPECT_EQ(std::memcmp(blob.data(), "JORVRTB1", 8), 0);
    // FNV-1a over the first 64 bytes with the customary basis 0xcbf29ce484222325.
    const std::uint8_t golden[8] = {0x21, 0x9b, 0x5f, 0x8f, 0xff, 0x00, 0xe3, 0x71};
    // These stored bytes are the checksum word checked below, lowest byte first.
    EXPECT_EQ(std::memcmp(blob.data() + 64, golden, 8), 0);
    EXPECT_EQ(fnv1a64(std::span(blob).first(64)), 0x71e300ff8f5f9b21ULL);
}

TEST(ReturnTraceBank, LoadRestoresTimesAndValuesOrRefusesEverything) {
    ReturnTraceBank source(2, {kMs, 3 * kMs});
    source.add(0, 2 * kMs, 0, 0.5);
    source.add(1, 4 * kMs, 2, -1.5);
    const Blob blob = source.saveCheckpoint();

    ReturnTraceBank target(2, {kMs, 3 * kMs});
    ASSERT_TRUE(target.loadCheckpoint(blob));
    EXPECT_EQ(target.saveCheckpoint(), blob);
    EXPECT_EQ(target.sample(1, 9 * kMs).channels, source.sample(1, 9 * kMs).channels);
    // Neuron 1 was saved at 4 ms, so an add at 3 ms is refused only if the load restored its time.
    EXPECT_EQ(errorOf<InvalidReturnTrace>([&] { target.add(1, 3 * kMs, 0, 1.0); }),
              "return trace advanced into the past");

    ReturnTraceBank fresh(2, {kMs, 3 * kMs});
    const Blob before = fresh.saveCheckpoint();
    // A refusal needs both a false result and an unchanged checkpoint; a load that failed halfway
    // would be caught by the second.
    const auto refused = [&](const Blob& bytes) {
        const bool loaded = fresh.loadCheckpoint(bytes);
        return !loaded && fresh.saveCheckpoint() == before;
    };
    // Flips one bit in each byte in turn, the checksum's own bytes included.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Blob flipped = blob;
        flipped[i] ^= 0x01;
        EXPECT_TRUE(refused(flipped)) << "byte " << i;
    }
    // The values follow the header, two constants and two neuron times, at byte 56.
    const std::size_t valuesAt = 24 + 16 + 16;
    const auto resealed = [&](auto edit) {
        Blob copy = blob;
        edit(copy);
        reseal(copy);
        return copy;
    };
    // The checksum is valid in these blobs, so refusing them depends on checking the values,
    // constants, counts, size and leading bytes themselves. The extra byte goes in just before the
    // checksum, and the missing one is taken from there.
    const Blob broken[] = {
        resealed([&](Blob& b) { putWord(b, valuesAt + 8, 0x7FF0000000000000ULL); }),   // +infinity
        resealed([&](Blob& b) { putWord(b, valuesAt + 40, 0xFFF0000000000000ULL); }),  // -infinity
        resealed([&](Blob& b) { putWord(b, valuesAt, 0x7FF8000000000000ULL); }),       // NaN
        resealed([&](Blob& b) { putWord(b, 24, 2 * kMs); }),                           // another constant
        resealed([&](Blob& b) { putWord(b, 8, 3); }),                                  // another N
        resealed([&](Blob& b) { putWord(b, 16, 1); }),                                 // another K
        resealed([&](Blob& b) { b.insert(b.end() - 8, 0); }),                          // a byte too many
        resealed([&](Blob& b) { b.erase(b.end() - 9); }),                              // a byte too few
        resealed([&](Blob& b) { b[0] = 'X'; }),
    };
    for (const Blob& bytes : broken) {
        EXPECT_TRUE(refused(bytes));
    }
    Testing::expectEveryPrefixRefused(
        blob, [&](std::span<const std::uint8_t> prefix) { return fresh.loadCheckpoint(prefix); },
        [&] { return fresh.saveCheckpoint(); });
    // Last update times are taken as stored, even negative ones.
    ASSERT_TRUE(
        fresh.loadCheckpoint(resealed([&](Blob& b) { putWord(b, 40, static_cast<std::uint64_t>(-7)); })));
    // Sampling at the stored time of -7 means no time has passed, so it is not the past. This load
    // succeeds and changes the bank, so it must follow the checks that compare with before.
    EXPECT_NO_THROW(fresh.sample(0, -7));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
