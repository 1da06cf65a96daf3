// The 8-lane AVX-512 path of the lane math; this file alone is compiled with -mavx512f (never with
// fused multiply-adds), and runs only where lanePathRuns says so.

#include <immintrin.h>

#include "jorv/kernel/portable_math_wide_paths.hpp"
#include "jorv/kernel/portable_math_lanes_body.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Passed as O to the LaneBody templates. Because it sits in an unnamed namespace, their
// instantiations here have internal linkage, so the linker cannot share this AVX-512 code with
// another file.
struct Avx512 {
    using V = __m512d;
    using I = __m512i;
    using M = __mmask8;
    static constexpr std::size_t kLanes = 8;
    // The zero-masking forms with every lane set: GCC 12 warns on the undefined sources of the plain ones.
    static constexpr __mmask8 kAll = 0xFF;

    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V splat(double v) { return _mm512_set1_pd(v); }
    static I isplat(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    // A NaN lane answers false here and in lt and eq, so the lane bodies catch it with unordered
    // in their last select.
    static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M unordered(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q); }
    static M igt(I a, I b) { return _mm512_cmpgt_epi64_mask(a, b); }
    static M ieq(I a, I b) { return _mm512_cmpeq_epi64_mask(a, b); }
    // The blend takes its last operand where the mask bit is set, hence f before t.
    static V select(M m, V t, V f) { return _mm512_mask_blend_pd(m, f, t); }
    static I select(M m, I t, I f) { return _mm512_mask_blend_epi64(m, f, t); }
    static I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
    static I iand(I a, I b) { return _mm512_and_si512(a, b); }
    static I ior(I a, I b) { return _mm512_or_si512(a, b); }
    static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
    template <int N>
    static I shr(I a) {
        // Zeros enter from the top: shr<32> of 0xBFF0000000000000 is 0xBFF00000, with no sign
        // extension, as logBody's high-word compares need.
        return _mm512_maskz_srli_epi64(kAll, a, N);
    }
    template <int N>
    static I shl(I a) {
        return _mm512_maskz_slli_epi64(kAll, a, N);
    }
    static I bits(V v) { return _mm512_castpd_si512(v); }
    static V fromBits(I v) { return _mm512_castsi512_pd(v); }
    // AVX-512F has no direct double to int64 conversion, so this goes through int32 and
    // sign-extends: -1.5 becomes -1. NaN or out-of-range lanes become -2^31, and expBody's closing
    // selects replace their results.
    static I truncate(V v) {
        return _mm512_maskz_cvtepi32_epi64(kAll, _mm512_maskz_cvttpd_epi32(kAll, v));
    }
    static bool all(M m) { return m == kAll; }
};

}  // namespace

// With n = 19, two full vectors cover 16 values and a padded one the last 3. Padding zeros count
// as small arguments, so they never push that vector off exp's short paths.
void portableExpAvx512(const double* in, double* out, std::size_t n) {
    LaneBody::overArray<Avx512>(in, out, n, [](__m512d x) { return LaneBody::expLanes<Avx512>(x); });
}

// Here a padding zero is not a positive normal number, so a partial last vector goes through the
// full logBody; the extra lanes are dropped.
void portableLogAvx512(const double* in, double* out, std::size_t n) {
    LaneBody::overArray<Avx512>(in, out, n, [](__m512d x) { return LaneBody::logLanes<Avx512>(x); });
}

}  // namespace Trelvik::Core::Jorv
