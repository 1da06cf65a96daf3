#pragma once
// Exponential, logarithm, sine and the flush-to-zero decay that every bit-reproducible substrate
// result is computed with, in place of the platform library: the CPU kernel, the device kernels,
// checkpoints and traces must agree to the last bit. exp and log follow fdlibm's e_exp and e_log, sin
// reduces by whole turns of a binary64 2*pi (so its absolute error grows with |x|) and uses fdlibm's
// kernel polynomials. Every line keeps its evaluation order; the build forbids contraction into fused
// multiply-adds and fast math (which would also flush the subnormal results of portableExp to zero).

#include <bit>
#include <cstdint>

#include "jorv/kernel/truncate_toward_zero.hpp"
#include "random/host_device.hpp"

// Fast math reorders and contracts operations and flushes subnormals: the results would differ.
#if defined(__FAST_MATH__) || defined(__USE_FAST_MATH__)
#error "the portable math must not be compiled with fast math"
#endif

namespace Trelvik::Core::Jorv {

QUELNA_HD inline std::uint64_t bitsOf(double value) {
#if defined(__CUDA_ARCH__)
    return static_cast<std::uint64_t>(__double_as_longlong(value));
#else
    return std::bit_cast<std::uint64_t>(value);
#endif
}

QUELNA_HD inline double doubleFromBits(std::uint64_t bits) {
#if defined(__CUDA_ARCH__)
    return __longlong_as_double(static_cast<long long>(bits));
#else
    return std::bit_cast<double>(bits);
#endif
}

namespace PortableMath {

inline constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;
inline constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000ULL;
inline constexpr std::uint64_t kPositiveInfinityBits = 0x7FF0000000000000ULL;
inline constexpr std::uint64_t kNegativeInfinityBits = 0xFFF0000000000000ULL;

inline constexpr double kLn2Hi = 0x1.62e42feep-1;
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
inline constexpr double kInvLn2 = 0x1.71547652b82fep+0;
inline constexpr double kExpOverflow = 0x1.62e42fefa39efp+9;
inline constexpr double kExpUnderflow = -0x1.74910d52d3051p+9;
inline constexpr double kTwoPi = 0x1.921fb54442d18p+2;
inline constexpr double kPi = 0x1.921fb54442d18p+1;
inline constexpr double kHalfPi = 0x1.921fb54442d18p+0;
inline constexpr double kQuarterPi = 0x1.921fb54442d18p-1;
inline constexpr double kOneThird = 0x1.5555555555555p-2;

inline constexpr double kExpP1 = 1.66666666666666019037e-01;
inline constexpr double kExpP2 = -2.77777777770155933842e-03;
inline constexpr double kExpP3 = 6.61375632143793436117e-05;
inline constexpr double kExpP4 = -1.65339022054652515390e-06;
inline constexpr double kExpP5 = 4.13813679705723846039e-08;

inline constexpr double kLg1 = 6.666666666666735130e-01;
inline constexpr double kLg2 = 3.999999999940941908e-01;
inline constexpr double kLg3 = 2.857142874366239149e-01;
inline constexpr double kLg4 = 2.222219843214978396e-01;
inline constexpr double kLg5 = 1.818357216161805012e-01;
inline constexpr double kLg6 = 1.531383769920937332e-01;
inline constexpr double kLg7 = 1.479819860511658591e-01;

inline constexpr double kSinS1 = -1.66666666666666324348e-01;
inline constexpr double kSinS2 = 8.33333333332248946124e-03;
inline constexpr double kSinS3 = -1.98412698298579493134e-04;
inline constexpr double kSinS4 = 2.75573137070700676789e-06;
inline constexpr double kSinS5 = -2.50507602534068634195e-08;
inline constexpr double kSinS6 = 1.58969099521155010221e-10;

inline constexpr double kCosC1 = 4.16666666666666019037e-02;
inline constexpr double kCosC2 = -1.38888888888741095749e-03;
inline constexpr double kCosC3 = 2.48015872894767294178e-05;
inline constexpr double kCosC4 = -2.75573143513906633035e-07;
inline constexpr double kCosC5 = 2.08757232129817482790e-09;
inline constexpr double kCosC6 = -1.13596475577881948265e-11;

#if !defined(__CUDA_ARCH__)
static_assert(std::bit_cast<std::uint64_t>(kLn2Hi) == 0x3FE62E42FEE00000ULL);
static_assert(std::bit_cast<std::uint64_t>(kLn2Lo) == 0x3DEA39EF35793C76ULL);
static_assert(std::bit_cast<std::uint64_t>(kInvLn2) == 0x3FF71547652B82FEULL);
static_assert(std::bit_cast<std::uint64_t>(kExpOverflow) == 0x40862E42FEFA39EFULL);
static_assert(std::bit_cast<std::uint64_t>(kExpUnderflow) == 0xC0874910D52D3051ULL);
static_assert(std::bit_cast<std::uint64_t>(kTwoPi) == 0x401921FB54442D18ULL);
static_assert(std::bit_cast<std::uint64_t>(kPi) == 0x400921FB54442D18ULL);
static_assert(std::bit_cast<std::uint64_t>(kHalfPi) == 0x3FF921FB54442D18ULL);
static_assert(std::bit_cast<std::uint64_t>(kQuarterPi) == 0x3FE921FB54442D18ULL);
static_assert(std::bit_cast<std::uint64_t>(kOneThird) == 0x3FD5555555555555ULL);
#endif

QUELNA_HD inline double magnitude(double value) {
    return doubleFromBits(bitsOf(value) & ~kSignBit);
}

// 2^k for k in [-1022, 1023], built from its exponent bits.
QUELNA_HD inline double powerOfTwo(std::int32_t k) {
    return doubleFromBits(static_cast<std::uint64_t>(k + 1023) << 52);
}

// 0.5 for a positive, -0.5 for a negative x, chosen without a branch (the sign of x is random in many
// callers, and a mispredicted branch costs more than the whole reduction).
QUELNA_HD inline double halfWithSignOf(double x) {
    return doubleFromBits(0x3FE0000000000000ULL | (bitsOf(x) & kSignBit));
}

QUELNA_HD inline double withHighWord(double value, std::uint32_t high) {
    return doubleFromBits((static_cast<std::uint64_t>(high) << 32) | (bitsOf(value) & 0xFFFFFFFFULL));
}

}  // namespace PortableMath

QUELNA_HD inline double portableExp(double x) {
    using namespace PortableMath;
    if (x != x) {
        return x;
    }
    if (x > kExpOverflow) {
        return doubleFromBits(kPositiveInfinityBits);
    }
    if (x < kExpUnderflow) {
        return 0.0;
    }
    const std::uint64_t m = bitsOf(x) & ~kSignBit;
    if (m < 0x3E30000000000000ULL) {
        return 1.0 + x;
    }

    std::int32_t k = 0;
    double hi = x;
    double lo = 0.0;
    double r = x;
    if (m > 0x3FD62E4200000000ULL) {
        if (m < 0x3FF0A2B200000000ULL) {
            k = x > 0.0 ? 1 : -1;
            hi = x > 0.0 ? x - kLn2Hi : x + kLn2Hi;
            lo = x > 0.0 ? kLn2Lo : -kLn2Lo;
        } else {
            // |x| <= 745.2 here, so k fits 32 bits.
            k = static_cast<std::int32_t>(truncateTowardZero(x * kInvLn2 + halfWithSignOf(x)));
            const double dk = static_cast<double>(k);
            hi = x - dk * kLn2Hi;
            lo = dk * kLn2Lo;
        }
        r = hi - lo;
    }

    const double t = r * r;
    const double p = ((((t * kExpP5 + kExpP4) * t + kExpP3) * t + kExpP2) * t + kExpP1) * t;
    const double c = r - p;
    if (k == 0) {
        return 1.0 - ((r * c) / (c - 2.0) - r);
    }
    double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // Scale in at most two exact steps so a subnormal result is rounded once, by the last product.
    for (int step = 0; step < 2 && k > 1023; ++step) {
        y = y * 0x1p1023;
        k = k - 1023;
    }
    if (k > 1023) {
        k = 1023;
    }
    for (int step = 0; step < 2 && k < -1022; ++step) {
        y = y * 0x1p-1022;
        k = k + 1022;
    }
    if (k < -1022) {
        k = -1022;
    }
    return powerOfTwo(k) * y;
}

QUELNA_HD inline double portableLog(double x) {
    using namespace PortableMath;
    if (x != x) {
        return x;
    }
    if (x == 0.0) {
        return doubleFromBits(kNegativeInfinityBits);
    }
    if ((bitsOf(x) & kSignBit) != 0) {
        return doubleFromBits(kQuietNanBits);
    }
    std::uint32_t hx = static_cast<std::uint32_t>(bitsOf(x) >> 32);
    if (hx >= 0x7FF00000U) {
        return x;
    }

    std::int32_t k = 0;
    if (hx < 0x00100000U) {
        x = x * 0x1p54;
        k = -54;
        hx = static_cast<std::uint32_t>(bitsOf(x) >> 32);
    }
    k = k + static_cast<std::int32_t>(hx >> 20) - 1023;
    const std::uint32_t hm = hx & 0x000FFFFFU;
    const std::uint32_t i = (hm + 0x95F64U) & 0x100000U;
    x = withHighWord(x, hm | (i ^ 0x3FF00000U));
    k = k + static_cast<std::int32_t>(i >> 20);
    const double f = x - 1.0;
    const double dk = static_cast<double>(k);

    if (((hm + 2U) & 0x000FFFFFU) < 3U) {
        if (f == 0.0) {
            return k == 0 ? 0.0 : dk * kLn2Lo + dk * kLn2Hi;
        }
        const double tail = (0.5 - f * kOneThird) * (f * f);
        return k == 0 ? f - tail : dk * kLn2Hi - ((tail - dk * kLn2Lo) - f);
    }
    const double hfsq = (f * 0.5) * f;
    const double s = f / (f + 2.0);
    const double z = s * s;
    const double w = z * z;
    const double t1 = (((w * kLg6 + kLg4) * w) + kLg2) * w;
    const double t2 = ((((w * kLg7 + kLg5) * w + kLg3) * w) + kLg1) * z;
    const double q = ((t2 + t1) + hfsq) * s;
    return k == 0 ? f - (hfsq - q) : dk * kLn2Hi - ((hfsq - (dk * kLn2Lo + q)) - f);
}

// Infinite arguments and those of 2^63 turns or more have no whole-turn count: they give the quiet NaN.
QUELNA_HD inline double portableSin(double x) {
    using namespace PortableMath;
    if (x != x) {
        return x;
    }
    const double turns = x / kTwoPi;
    if (!(magnitude(turns) < 0x1p63)) {
        return doubleFromBits(kQuietNanBits);
    }
    // halfWithSignOf(-0.0) is -0.5 where x < 0 would pick 0.5; both give q = 0.
    const std::int64_t q = truncateTowardZero(turns + halfWithSignOf(x));
    double a = x - static_cast<double>(q) * kTwoPi;
    if (a > kHalfPi) {
        a = kPi - a;
    } else if (a < -kHalfPi) {
        a = -kPi - a;
    }

    const double absA = magnitude(a);
    if (absA > kQuarterPi) {
        const double z = (kHalfPi - absA) * (kHalfPi - absA);
        const double r =
            ((((((z * kCosC6 + kCosC5) * z + kCosC4) * z + kCosC3) * z + kCosC2) * z + kCosC1) * z) * z;
        const double c = 1.0 - (z * 0.5 - r);
        return a < 0.0 ? -c : c;
    }
    const double z = a * a;
    const double p = ((((z * kSinS6 + kSinS5) * z + kSinS4) * z + kSinS3) * z + kSinS2) * z + kSinS1;
    return (p * (z * a)) + a;
}

// False for infinities and NaN.
QUELNA_HD inline bool isFiniteValue(double value) {
    return value - value == 0.0;
}

// value < epsilon in magnitude becomes exactly 0 (strictly below; a NaN is kept).
QUELNA_HD inline double flushBelow(double value, double epsilon) {
    return epsilon > PortableMath::magnitude(value) ? 0.0 : value;
}

// value decayed over dt nanoseconds with time constant tau; a NaN value or dt counts as non-zero.
QUELNA_HD inline double decayValue(double value, double dt, std::int64_t tau, double epsilon) {
    if (value == 0.0 || dt == 0.0) {
        return value;
    }
    return flushBelow(portableExp((-dt) / static_cast<double>(tau)) * value, epsilon);
}

}  // namespace Trelvik::Core::Jorv
