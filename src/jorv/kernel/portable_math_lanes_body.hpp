#pragma once
// The lane form of portableExp and portableLog, written once over a set of vector operations `O` and
// compiled by each wide path's own file with that path's instruction set. Every branch of the scalar
// functions is computed in every lane and the lane's own branch is selected afterwards, so each lane
// goes through the very operations, in the very order, of the scalar function for its value. Only
// constants come from the scalar header: an inline function of it compiled here, with wider
// instructions, could stand in for the baseline copy elsewhere in the program.
//
// O provides: V (doubles), I (64-bit integers), M (a lane mask), kLanes; load, store, splat, isplat;
// add, sub, mul, div; gt, lt, eq, unordered (ordered compares, false on NaN); igt, ieq (signed);
// select(m, ifTrue, ifFalse) for V and I; mand; all (whether a mask holds every lane); iadd, isub, iand,
// ior, ixor, shr<n>, shl<n> (logical); bits, fromBits; truncate (toward zero, for values inside the
// int32 range).
//
// A vector whose every lane is an ordinary argument (of exp, |x| below 700, so that the scaling steps
// multiply by 1.0, or small enough to need no reduction; of log, a positive normal number) skips the
// steps and selects that could change none of its lanes: the kernels' arguments nearly always are.

#include <cstddef>
#include <cstdint>

#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv::LaneBody {

// 1.5 x 2^52: the double whose bit pattern plus a small integer k is 1.5 x 2^52 + k, exactly.
inline constexpr std::uint64_t kIntegerBias = 0x4338000000000000ULL;
inline constexpr double kIntegerBiasValue = 0x1.8p52;

// The double of a small integer in every lane, exactly as the scalar conversion gives it.
template <class O>
typename O::V toDouble(typename O::I k) {
    return O::sub(O::fromBits(O::iadd(k, O::isplat(kIntegerBias))), O::splat(kIntegerBiasValue));
}

// The arguments a vector of exp may hold: any; only ordinary ones, |x| below 700.0, where k lies
// inside [-1010, 1010]; or only small ones, whose magnitude bits do not pass kReducedExpBits, which
// are not reduced (k = 0).
enum class ExpArguments : std::uint8_t { Any, Ordinary, Small };
inline constexpr std::uint64_t kOrdinaryExpBits = 0x4085E00000000000ULL;
inline constexpr std::uint64_t kReducedExpBits = 0x3FD62E4200000000ULL;

template <class O, ExpArguments kArguments>
typename O::V expBody(typename O::V x) {
    using namespace PortableMath;
    using V = typename O::V;
    using I = typename O::I;
    const I xBits = O::bits(x);
    const I m = O::iand(xBits, O::isplat(~kSignBit));
    I k = O::isplat(0);
    V hi = x;
    V lo = O::splat(0.0);
    V r = x;
    if constexpr (kArguments != ExpArguments::Small) {
        const auto reduce = O::igt(m, O::isplat(kReducedExpBits));
        const auto near = O::igt(O::isplat(0x3FF0A2B200000000ULL), m);
        const auto positive = O::gt(x, O::splat(0.0));

        // Near k is +-1 with hi = x -+ ln2_hi and lo = +-ln2_lo, which is what the general form gives
        // for k = +-1 (1.0 x ln2_hi is exact, and x - (-ln2_hi) is x + ln2_hi): only k needs choosing.
        const I kNear = O::select(positive, O::isplat(1), O::isplat(static_cast<std::uint64_t>(-1)));
        const V half =
            O::fromBits(O::ior(O::isplat(0x3FE0000000000000ULL), O::iand(xBits, O::isplat(kSignBit))));
        const I kFar = O::truncate(O::add(O::mul(x, O::splat(kInvLn2)), half));
        k = O::select(reduce, O::select(near, kNear, kFar), k);
        const V dk = toDouble<O>(k);
        hi = O::select(reduce, O::sub(x, O::mul(dk, O::splat(kLn2Hi))), x);
        lo = O::select(reduce, O::mul(dk, O::splat(kLn2Lo)), lo);
        r = O::select(reduce, O::sub(hi, lo), x);
    }

    const V t = O::mul(r, r);
    V p = O::add(O::mul(t, O::splat(kExpP5)), O::splat(kExpP4));
    p = O::add(O::mul(p, t), O::splat(kExpP3));
    p = O::add(O::mul(p, t), O::splat(kExpP2));
    p = O::add(O::mul(p, t), O::splat(kExpP1));
    p = O::mul(p, t);
    const V c = O::sub(r, p);
    const V rc = O::mul(r, c);
    // rc / (c - 2.0) is -(rc / (2.0 - c)) bit for bit: |c| stays below 0.4, so 2.0 - c is never zero,
    // c - 2.0 is its exact negation, and a quotient's sign is that of its operands. One division serves
    // both branches.
    const V quotient = O::div(rc, O::sub(O::splat(2.0), c));
    const V negated = O::fromBits(O::ixor(O::bits(quotient), O::isplat(kSignBit)));
    const V unscaled = O::sub(O::splat(1.0), O::sub(negated, r));
    const auto tiny = O::igt(O::isplat(0x3E30000000000000ULL), m);
    if constexpr (kArguments == ExpArguments::Small) {
        return O::select(tiny, O::add(O::splat(1.0), x), unscaled);
    }
    V y = O::sub(O::splat(1.0), O::sub(O::sub(lo, quotient), hi));
    const auto kZero = O::ieq(k, O::isplat(0));
    if constexpr (kArguments == ExpArguments::Ordinary) {
        const V result = O::mul(O::fromBits(O::template shl<52>(O::iadd(k, O::isplat(1023)))), y);
        return O::select(tiny, O::add(O::splat(1.0), x), O::select(kZero, unscaled, result));
    }

    // Each scaling multiplies by 1.0 in the lanes that skip it (y x 1.0 is y), rather than selecting
    // between y and a scaled copy: the copy of an ordinary y x 2^-1022 is subnormal, and a subnormal
    // result costs this CPU a slow microcoded step in every such lane of every call.
    for (int step = 0; step < 2; ++step) {
        const auto big = O::igt(k, O::isplat(1023));
        y = O::mul(y, O::select(big, O::splat(0x1p1023), O::splat(1.0)));
        k = O::select(big, O::isub(k, O::isplat(1023)), k);
    }
    k = O::select(O::igt(k, O::isplat(1023)), O::isplat(1023), k);
    const I lowest = O::isplat(static_cast<std::uint64_t>(-1022));
    for (int step = 0; step < 2; ++step) {
        const auto small = O::igt(lowest, k);
        y = O::mul(y, O::select(small, O::splat(0x1p-1022), O::splat(1.0)));
        k = O::select(small, O::iadd(k, O::isplat(1022)), k);
    }
    k = O::select(O::igt(lowest, k), lowest, k);
    V result = O::mul(O::fromBits(O::template shl<52>(O::iadd(k, O::isplat(1023)))), y);

    result = O::select(kZero, unscaled, result);
    result = O::select(tiny, O::add(O::splat(1.0), x), result);
    result = O::select(O::lt(x, O::splat(kExpUnderflow)), O::splat(0.0), result);
    result = O::select(O::gt(x, O::splat(kExpOverflow)), O::fromBits(O::isplat(kPositiveInfinityBits)), result);
    return O::select(O::unordered(x, x), x, result);
}

template <class O>
typename O::V expLanes(typename O::V x) {
    const typename O::I m = O::iand(O::bits(x), O::isplat(~PortableMath::kSignBit));
    if (O::all(O::igt(O::isplat(kReducedExpBits + 1), m))) {
        return expBody<O, ExpArguments::Small>(x);
    }
    if (O::all(O::igt(O::isplat(kOrdinaryExpBits), m))) {
        return expBody<O, ExpArguments::Ordinary>(x);
    }
    return expBody<O, ExpArguments::Any>(x);
}

template <class O, bool kOrdinary>
typename O::V logBody(typename O::V x) {
    using namespace PortableMath;
    using V = typename O::V;
    using I = typename O::I;
    const I xBits = O::bits(x);
    I hx = O::template shr<32>(xBits);
    V xs = x;
    I k = O::isplat(0);
    if constexpr (!kOrdinary) {
        const auto subnormal = O::igt(O::isplat(0x00100000ULL), hx);
        xs = O::select(subnormal, O::mul(x, O::splat(0x1p54)), x);
        k = O::select(subnormal, O::isplat(static_cast<std::uint64_t>(-54)), k);
        hx = O::select(subnormal, O::template shr<32>(O::bits(xs)), hx);
    }
    const I xsBits = O::bits(xs);
    k = O::isub(O::iadd(k, O::template shr<20>(hx)), O::isplat(1023));
    const I hm = O::iand(hx, O::isplat(0x000FFFFFULL));
    const I i = O::iand(O::iadd(hm, O::isplat(0x95F64ULL)), O::isplat(0x100000ULL));
    const I high = O::ior(hm, O::ixor(i, O::isplat(0x3FF00000ULL)));
    const V reduced =
        O::fromBits(O::ior(O::template shl<32>(high), O::iand(xsBits, O::isplat(0xFFFFFFFFULL))));
    k = O::iadd(k, O::template shr<20>(i));
    const V f = O::sub(reduced, O::splat(1.0));
    const V dk = toDouble<O>(k);
    const auto kZero = O::ieq(k, O::isplat(0));

    const V hfsq = O::mul(O::mul(f, O::splat(0.5)), f);
    const V s = O::div(f, O::add(f, O::splat(2.0)));
    const V z = O::mul(s, s);
    const V w = O::mul(z, z);
    V t1 = O::add(O::mul(w, O::splat(kLg6)), O::splat(kLg4));
    t1 = O::mul(O::add(O::mul(t1, w), O::splat(kLg2)), w);
    V t2 = O::add(O::mul(w, O::splat(kLg7)), O::splat(kLg5));
    t2 = O::add(O::mul(t2, w), O::splat(kLg3));
    t2 = O::mul(O::add(O::mul(t2, w), O::splat(kLg1)), z);
    const V q = O::mul(O::add(O::add(t2, t1), hfsq), s);
    const V general = O::select(
        kZero, O::sub(f, O::sub(hfsq, q)),
        O::sub(O::mul(dk, O::splat(kLn2Hi)), O::sub(O::sub(hfsq, O::add(O::mul(dk, O::splat(kLn2Lo)), q)), f)));

    // Reduced values within a few units of 1.0 take the short form; a vector of ordinary arguments
    // with none of them skips it.
    const I nearness = O::iand(O::iadd(hm, O::isplat(2)), O::isplat(0x000FFFFFULL));
    if constexpr (kOrdinary) {
        if (O::all(O::igt(nearness, O::isplat(2)))) {
            return general;
        }
    }
    const auto nearOne = O::igt(O::isplat(3), nearness);
    const V exact = O::select(kZero, O::splat(0.0),
                              O::add(O::mul(dk, O::splat(kLn2Lo)), O::mul(dk, O::splat(kLn2Hi))));
    const V tail = O::mul(O::sub(O::splat(0.5), O::mul(f, O::splat(kOneThird))), O::mul(f, f));
    const V shortForm =
        O::select(kZero, O::sub(f, tail),
                  O::sub(O::mul(dk, O::splat(kLn2Hi)), O::sub(O::sub(tail, O::mul(dk, O::splat(kLn2Lo))), f)));
    const V nearResult = O::select(O::eq(f, O::splat(0.0)), exact, shortForm);

    V result = O::select(nearOne, nearResult, general);
    if constexpr (kOrdinary) {
        return result;
    }
    result = O::select(O::igt(O::template shr<32>(xBits), O::isplat(0x7FEFFFFFULL)), x, result);
    result = O::select(O::igt(O::isplat(0), xBits), O::fromBits(O::isplat(kQuietNanBits)), result);
    result = O::select(O::eq(x, O::splat(0.0)), O::fromBits(O::isplat(kNegativeInfinityBits)), result);
    return O::select(O::unordered(x, x), x, result);
}

template <class O>
typename O::V logLanes(typename O::V x) {
    // Positive normal numbers: the high words from 0x00100000 to 0x7FEFFFFF.
    const typename O::I hx = O::template shr<32>(O::bits(x));
    if (O::all(O::igt(hx, O::isplat(0x000FFFFFULL))) && O::all(O::igt(O::isplat(0x7FF00000ULL), hx))) {
        return logBody<O, true>(x);
    }
    return logBody<O, false>(x);
}

// Whole vectors straight from the arrays, the rest through one zero-padded vector.
template <class O, class F>
void overArray(const double* in, double* out, std::size_t n, F lanes) {
    std::size_t i = 0;
    for (; i + O::kLanes <= n; i += O::kLanes) {
        O::store(out + i, lanes(O::load(in + i)));
    }
    if (i == n) {
        return;
    }
    // Fixed-length loops over the vector: a loop up to n would become a library copy call.
    const std::size_t left = n - i;
    double padded[O::kLanes];
    for (std::size_t j = 0; j < O::kLanes; ++j) {
        padded[j] = j < left ? in[i + j] : 0.0;
    }
    O::store(padded, lanes(O::load(padded)));
    for (std::size_t j = 0; j < O::kLanes; ++j) {
        if (j < left) {
            out[i + j] = padded[j];
        }
    }
}

}  // namespace Trelvik::Core::Jorv::LaneBody
