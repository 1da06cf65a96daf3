// The 4-lane AVX2 path of the lane math; this file alone is compiled with -mavx2 (never with fused
// multiply-adds), and runs only where lanePathRuns says so.

#include <immintrin.h>

#include "jorv/kernel/portable_math_wide_paths.hpp"
#include "jorv/kernel/portable_math_lanes_body.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Maps the operations that the shared lane body is written in onto AVX2 instructions, four doubles
// or four 64-bit integers to a register. A comparison gives a mask as wide as its lanes, all ones
// where it holds and zero elsewhere, which select and all then read; the two functions at the end
// instantiate the shared exp and log with this type.
struct Avx2 {
    using V = __m256d;
    using I = __m256i;
    using M = __m256d;
    static constexpr std::size_t kLanes = 4;

    // Unaligned load, so p needs only the alignment of a double.
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V splat(double v) { return _mm256_set1_pd(v); }
    static I isplat(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    // Ordered comparison: a lane with a NaN gives false, as the scalar > does.
    static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M unordered(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    // Compares as signed, so a bit pattern with its sign bit set ranks below every pattern without
    // it.
    static M igt(I a, I b) { return _mm256_castsi256_pd(_mm256_cmpgt_epi64(a, b)); }
    static M ieq(I a, I b) { return _mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b)); }
    // The blend takes its second operand where the mask's top bit is set, hence f before t.
    static V select(M m, V t, V f) { return _mm256_blendv_pd(f, t, m); }
    static I select(M m, I t, I f) {
        return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(f), _mm256_castsi256_pd(t), m));
    }
    static I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
    static I iand(I a, I b) { return _mm256_and_si256(a, b); }
    static I ior(I a, I b) { return _mm256_or_si256(a, b); }
    static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
    template <int N>
    static I shr(I a) {
        // Logical shift: zeros come in from the top, so a negative lane does not keep its sign.
        return _mm256_srli_epi64(a, N);
    }
    template <int N>
    static I shl(I a) {
        return _mm256_slli_epi64(a, N);
    }
    static I bits(V v) { return _mm256_castpd_si256(v); }
    static V fromBits(I v) { return _mm256_castsi256_pd(v); }
    // Goes through 32-bit integers, as AVX2 has no direct conversion to 64 bits: -2.7 becomes -2,
    // then is sign-extended. Only values whose truncation fits 32 bits come out right.
    static I truncate(V v) { return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(v)); }
    // One bit per lane, so 0xF means all four hold.
    static bool all(M m) { return _mm256_movemask_pd(m) == 0xF; }
};

}  // namespace

void portableExpAvx2(const double* in, double* out, std::size_t n) {
    LaneBody::overArray<Avx2>(in, out, n, [](__m256d x) { return LaneBody::expLanes<Avx2>(x); });
}

void portableLogAvx2(const double* in, double* out, std::size_t n) {
    LaneBody::overArray<Avx2>(in, out, n, [](__m256d x) { return LaneBody::logLanes<Avx2>(x); });
}

}  // namespace Trelvik::Core::Jorv
