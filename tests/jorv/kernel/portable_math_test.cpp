/*
 * Checks the portable exp, log and sin, the truncation to integers and the decay built on exp.
 * Edge tests fix the result at limits, zeros, infinities and NaN, often by bit pattern. Random
 * sweeps hold the functions close to the standard library, and a table of recorded bits catches
 * changes too small for the sweeps to notice.
 */
#include "jorv/kernel/portable_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "jorv/kernel/truncate_toward_zero.hpp"

namespace Trelvik::Core::Jorv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Address sanitizer slows each call down, so that build sweeps a tenth of the points.
constexpr int kSweepPoints = 100'000;
#else
constexpr int kSweepPoints = 1'000'000;
#endif

constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place, counting across zero and into the subnormals.
std::uint64_t ulpDistance(double a, double b) {
    // Maps a double to an integer that rises with its value, so that neighbours differ by 1.
    // Negative doubles have bit patterns that grow with magnitude, hence the mirroring. Both zeros
    // map to 0 and the smallest negative subnormal to -1, so it lies 2 away from the smallest
    // positive one.
    const auto ordered = [](double x) {
        const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(x));
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    const std::int64_t oa = ordered(a);
    const std::int64_t ob = ordered(b);
    // The larger value comes first and the subtraction is unsigned, because the distance between
    // two values of opposite sign can exceed the signed range.
    return oa > ob ? static_cast<std::uint64_t>(oa) - static_cast<std::uint64_t>(ob)
                   : static_cast<std::uint64_t>(ob) - static_cast<std::uint64_t>(oa);
}

std::uint64_t bits(double x) {
    // Comparing bits tells -0.0 from 0.0 and lets a NaN match itself, neither of which == does.
    return std::bit_cast<std::uint64_t>(x);
}

TEST(TruncateTowardZero, AnswersEveryDoubleExplicitly) {
    // -2^63 fits into 64 signed bits but 2^63 does not. The largest double below 2^63 is 1024
    // less, as doubles of that size are 1024 apart. NaN and the infinities share one answer with
    // the values out of range.
    const struct {
        double value;
        std::int64_t expected;
    } cases[] = {
        {1.5e6, 1'500'000},
        {-2.7, -2},
        {0.999, 0},
        {-0.0, 0},
        {-0x1p63, std::numeric_limits<std::int64_t>::min()},
        {0x1p63 - 1024.0, 9'223'372'036'854'774'784},
        {0x1p63, kTruncationInvalid},
        {-0x1p64, kTruncationInvalid},
        {kInfinity, kTruncationInvalid},
        {-kInfinity, kTruncationInvalid},
        {kNan, kTruncationInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateTowardZero(c.value), c.expected) << c.value;
    }
}

TEST(PortableExp, EdgeValues) {
    EXPECT_EQ(bits(portableExp(0.0)), bits(1.0));
    EXPECT_EQ(bits(portableExp(-0.0)), bits(1.0));
    // The next term of the series, x * x / 2 = 5e-19, is far below half a unit in the last place
    // of 1, so the exact result rounds to 1 + x.
    EXPECT_EQ(portableExp(1e-9), 1.0 + 1e-9);
    // The largest finite double is about exp(709.7827), so 709.79 overflows while the argument on
    // the next line just fits.
    EXPECT_EQ(portableExp(709.79), kInfinity);
    EXPECT_TRUE(std::isfinite(portableExp(709.782712893384)));
    EXPECT_EQ(portableExp(kInfinity), kInfinity);
    EXPECT_EQ(bits(portableExp(-745.2)), bits(0.0));
    EXPECT_EQ(bits(portableExp(-kInfinity)), bits(0.0));
    EXPECT_TRUE(std::isnan(portableExp(kNan)));

    // The 2^-1022 pre-scaling rounds a subnormal result once, as the library does.
    const double subnormal = portableExp(-740.0);
    EXPECT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
    EXPECT_LE(ulpDistance(subnormal, std::exp(-740.0)), 1U);
    EXPECT_GT(portableExp(-745.1332191019411), 0.0);  // the smallest subnormal, not zero
}

TEST(PortableLog, EdgeValues) {
    EXPECT_EQ(bits(portableLog(1.0)), bits(0.0));
    EXPECT_EQ(portableLog(0.0), -kInfinity);
    EXPECT_EQ(portableLog(-0.0), -kInfinity);
    // The exact pattern is required, sign bit clear. x86 hardware gives its default NaN with the
    // sign bit set, so passing that on would fail here.
    EXPECT_EQ(bits(portableLog(-1.0)), kQuietNan);
    EXPECT_EQ(bits(portableLog(-kInfinity)), kQuietNan);
    EXPECT_EQ(portableLog(kInfinity), kInfinity);
    EXPECT_TRUE(std::isnan(portableLog(kNan)));

    const double smallest = std::numeric_limits<double>::denorm_min();
    EXPECT_TRUE(std::isfinite(portableLog(smallest)));
    EXPECT_LE(ulpDistance(portableLog(smallest), std::log(smallest)), 1U);
    // The argument is 2^-1022, the smallest normal double, so its log is -1022 * ln 2.
    EXPECT_NEAR(portableLog(2.2250738585072014e-308), -708.396418532264, 1e-9);
    EXPECT_EQ(portableLog(2.0), std::log(2.0));
}

TEST(PortableSin, EdgeValues) {
    EXPECT_EQ(bits(portableSin(0x1.921fb54442d18p+1)), bits(0.0));  // pi folds to exactly +0.0
    // Unlike the library's sin, which keeps the sign of a zero, this one returns +0.0 for -0.0.
    EXPECT_EQ(bits(portableSin(-0.0)), bits(0.0));
    EXPECT_EQ(bits(portableSin(0.0)), bits(0.0));
    EXPECT_EQ(portableSin(0x1.921fb54442d18p+0), 1.0);

    // No whole-turn count exists for these: the quiet NaN, never an undefined conversion.
    const double turnLimit = 0x1p63 * 0x1.921fb54442d18p+2;
    for (const double x : {kInfinity, -kInfinity, turnLimit, -turnLimit, 1e300}) {
        EXPECT_EQ(bits(portableSin(x)), kQuietNan) << x;
    }
    EXPECT_FALSE(std::isnan(portableSin(0x1p62 * 0x1.921fb54442d18p+2)));
    EXPECT_TRUE(std::isnan(portableSin(kNan)));
}

TEST(PortableMath, ExpAndLogAgreeWithTheLibraryWithinOneUlp) {
    std::mt19937_64 random(16);
    // The range stays just inside the limits, so that results are finite and above zero; its low
    // end reaches the subnormals.
    std::uniform_real_distribution<double> expArguments(-745.0, 709.7);
    std::uniform_real_distribution<double> nearZero(-1.0, 1.0);
    // Drawing bit patterns spreads the arguments over all binary exponents, where drawing values
    // would leave nearly all of them large.
    std::uniform_int_distribution<std::uint64_t> positiveBits(1, 0x7FEFFFFFFFFFFFFFULL);
    std::uniform_real_distribution<double> nearOne(0.5, 2.0);
    std::uint64_t worstExp = 0;
    std::uint64_t worstLog = 0;
    for (int i = 0; i < kSweepPoints; ++i) {
        // Every fourth point is drawn close to 0 for exp and, below, close to 1 for log, where the
        // results are near 1 and 0 and the wide draws seldom land.
        const double x = (i % 4 == 0) ? nearZero(random) : expArguments(random);
        const std::uint64_t expDistance = ulpDistance(portableExp(x), std::exp(x));
        worstExp = expDistance > worstExp ? expDistance : worstExp;
        // An ASSERT ends the sweep at the first miss and prints its argument, instead of reporting
        // up to a million of them. The worst distances are therefore recorded only for a sweep
        // that passes.
        ASSERT_LE(expDistance, 1U) << "exp(" << x << ")";

        const double y = (i % 4 == 0) ? nearOne(random) : std::bit_cast<double>(positiveBits(random));
        const std::uint64_t logDistance = ulpDistance(portableLog(y), std::log(y));
        worstLog = logDistance > worstLog ? logDistance : worstLog;
        ASSERT_LE(logDistance, 1U) << "log(" << y << ")";
    }
    RecordProperty("worst_exp_ulp", static_cast<int>(worstExp));
    RecordProperty("worst_log_ulp", static_cast<int>(worstLog));
}

// Whole turns of a binary64 2*pi: within 1 ulp near zero, an absolute error growing with |x| elsewhere.
TEST(PortableMath, SinAgreesWithTheLibrary) {
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(0.0, 15.0);
    for (int i = 0; i < kSweepPoints; ++i) {
        const double x = unit(random);
        ASSERT_LE(ulpDistance(portableSin(x), std::sin(x)), 1U) << "sin(" << x << ")";

        // Drawing the exponent gives each decade from 1 to 1e15 an equal share, and the sign
        // alternates.
        const double wide = std::pow(10.0, exponent(random)) * (i % 2 == 0 ? 1.0 : -1.0);
        // The allowance is 4e-16 up to |x| = 1 and then grows in proportion: 4e-13 at 1000, and
        // 0.4 at 1e15, where it constrains little.
        const double allowed = 4e-16 * (std::fabs(wide) > 1.0 ? std::fabs(wide) : 1.0);
        ASSERT_LE(std::fabs(portableSin(wide) - std::sin(wide)), allowed) << "sin(" << wide << ")";
    }
}

// Recorded once from this implementation: any change of operation, order or contraction shows here.
TEST(PortableMath, GoldenBits) {
    // The rows include special results too: log of a negative number is the quiet NaN,
    // exp(123456.789) is infinity, exp(1e-300) is exactly 1, and exp(-742.5) is a subnormal of 7
    // units.
    const struct {
        double x;
        std::uint64_t exp;
        std::uint64_t log;
        std::uint64_t sin;
    } golden[] = {
        {0.1, 0x3FF1AEC7B35A00D4ULL, 0xC0026BB1BBB55515ULL, 0x3FB98EAECB8BCB2CULL},
        {0.7, 0x40001C2A61268987ULL, 0xBFD6D3C324E13F50ULL, 0x3FE49D6E694619B8ULL},
        {1.0, 0x4005BF0A8B14576AULL, 0x0000000000000000ULL, 0x3FEAED548F090CEEULL},
        {2.5, 0x40285D6FD931E0BBULL, 0x3FED5240F0E0E078ULL, 0x3FE326AF0DCFCAB0ULL},
        {-3.3, 0x3FA2E259BB85BE85ULL, 0x7FF8000000000000ULL, 0x3FC43102CAB70C8BULL},
        {12.345, 0x410C0D80FFB740C4ULL, 0x40041B236798645FULL, 0xBFCC1AC577229B0CULL},
        {-700.25, 0x00CAF5FE9A485C8EULL, 0x7FF8000000000000ULL, 0xBFD47211040771AEULL},
        {-742.5, 0x0000000000000007ULL, 0x7FF8000000000000ULL, 0xBFEC48E5C2B616EEULL},
        {1e-300, 0x3FF0000000000000ULL, 0xC085963447F87FB5ULL, 0x01A56E1FC2F8F359ULL},
        {123456.789, 0x7FF0000000000000ULL, 0x40277281CAD8A844ULL, 0xBFEFF50E60AB3E5EULL},
        {1e15, 0x7FF0000000000000ULL, 0x404144F69FF9FFC4ULL, 0x3FEB35D1D90D2DD6ULL},
        {-0.5, 0x3FE368B2FC6F960AULL, 0x7FF8000000000000ULL, 0xBFDEAEE8744B05F0ULL},
        {0.785, 0x40018A0CA66FC7D4ULL, 0xBFCEFC336F527EDFULL, 0x3FE69E4FD79AC743ULL},
        {-1.2, 0x3FD346C4167A12DEULL, 0x7FF8000000000000ULL, 0xBFEDD343A21A55C5ULL},
        {3.0, 0x403415E5BF6FB106ULL, 0x3FF193EA7AAD030AULL, 0x3FC210386DB6D557ULL},
        {100.0, 0x48F3494A9B171BF5ULL, 0x40126BB1BBB55516ULL, 0xBFE03425B78C4D9AULL},
    };
    for (const auto& g : golden) {
        EXPECT_EQ(bits(portableExp(g.x)), g.exp) << "exp(" << g.x << ")";
        EXPECT_EQ(bits(portableLog(g.x)), g.log) << "log(" << g.x << ")";
        EXPECT_EQ(bits(portableSin(g.x)), g.sin) << "sin(" << g.x << ")";
    }
}

TEST(DecayValue, DecaysFlushesAndPassesZeroAndNan) {
    // The flush compares the magnitude after the decay with epsilon: in the last row -1 decays to
    // about -0.368, which is below 0.5 in size and so becomes zero.
    const struct {
        double value;
        double dt;
        std::int64_t tau;
        double epsilon;
        double expected;
    } cases[] = {
        {2.0, 0.0, 10, 1e-15, 2.0},  // no time: unchanged
        {0.0, 5.0, 10, 1e-15, 0.0},  // zero stays zero
        {-0.0, 5.0, 10, 1e-15, -0.0},
        {1.0, 10.0, 10, 1e-15, portableExp(-1.0)},
        {1e-16 / portableExp(-1.0), 10.0, 10, 1e-15, 0.0},  // decays to 1e-16: flushed
        {-1.0, 10.0, 10, 0.5, -0.0},                        // flushed to +0.0 below epsilon
    };
    for (const auto& c : cases) {
        const double v = decayValue(c.value, c.dt, c.tau, c.epsilon);
        EXPECT_EQ(v, c.expected) << c.value << " over " << c.dt;
    }
    // The table's == accepts either zero, so the sign of a flushed negative value is checked here
    // by its bits.
    EXPECT_EQ(bits(decayValue(-1.0, 10.0, 10, 0.5)), bits(0.0));
    // A NaN in the value or in the elapsed time has to come out as NaN; flushing it to zero would
    // hide a broken state.
    EXPECT_TRUE(std::isnan(decayValue(kNan, 1.0, 10, 1e-15)));
    EXPECT_TRUE(std::isnan(decayValue(1.0, kNan, 10, 1e-15)));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
