// The accelerated compression: each pair of rounds is one sha256rnds2 instruction, and the message
// schedule is extended four words at a time with sha256msg1/sha256msg2. The code is compiled for these
// instructions function by function, so the rest of the program still runs on CPUs without them; callers
// check sha256ShaExtensionsAvailable() first.

#include "orchestration/encoding/sha256_compress.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace Trelvik::Core::Orchestration {
namespace {

#define QUELNA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds. The instructions keep the state as the word pairs ABEF and CDGH.
QUELNA_SHA_TARGET inline __attribute__((always_inline)) void fourRounds(__m128i& abef, __m128i& cdgh,
                                                                        __m128i words, int group) {
    const __m128i constants =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants.data() + 4 * group));
    const __m128i input = _mm_add_epi32(words, constants);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(input, 0x0E));
}

// The next four schedule words from the previous sixteen (w4 oldest, w1 newest):
// W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16].
QUELNA_SHA_TARGET inline __attribute__((always_inline)) __m128i nextWords(__m128i w4, __m128i w3, __m128i w2,
                                                                          __m128i w1) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w4, w3), _mm_alignr_epi8(w1, w2, 4));
    return _mm_sha256msg2_epu32(partial, w1);
}

QUELNA_SHA_TARGET inline __attribute__((always_inline)) __m128i loadWords(const std::uint8_t* p) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
}

}  // namespace

QUELNA_SHA_TARGET void sha256CompressShaExtensions(Sha256State& state, const std::uint8_t* blocks,
                                                   std::size_t blockCount) {
    // From the state words A..H to the ABEF / CDGH layout of the round instruction.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data()));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (std::size_t i = 0; i < blockCount; ++i, blocks += 64) {
        const __m128i abefStart = abef;
        const __m128i cdghStart = cdgh;

        __m128i w0 = loadWords(blocks);
        __m128i w1 = loadWords(blocks + 16);
        __m128i w2 = loadWords(blocks + 32);
        __m128i w3 = loadWords(blocks + 48);
        fourRounds(abef, cdgh, w0, 0);
        fourRounds(abef, cdgh, w1, 1);
        fourRounds(abef, cdgh, w2, 2);
        fourRounds(abef, cdgh, w3, 3);
        for (int group = 4; group < 16; group += 4) {
            w0 = nextWords(w0, w1, w2, w3);
            fourRounds(abef, cdgh, w0, group);
            w1 = nextWords(w1, w2, w3, w0);
            fourRounds(abef, cdgh, w1, group + 1);
            w2 = nextWords(w2, w3, w0, w1);
            fourRounds(abef, cdgh, w2, group + 2);
            w3 = nextWords(w3, w0, w1, w2);
            fourRounds(abef, cdgh, w3, group + 3);
        }

        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }

    // Back from ABEF / CDGH to A..H.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef QUELNA_SHA_TARGET

bool sha256ShaExtensionsAvailable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool hasSsse3 = (ecx & bit_SSSE3) != 0;
    const bool hasSse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool hasSha = (ebx & bit_SHA) != 0;
    return hasSsse3 && hasSse41 && hasSha;
}

}  // namespace Trelvik::Core::Orchestration

#else

namespace Trelvik::Core::Orchestration {

void sha256CompressShaExtensions(Sha256State& state, const std::uint8_t* blocks, std::size_t blockCount) {
    sha256CompressPortable(state, blocks, blockCount);
}

bool sha256ShaExtensionsAvailable() {
    return false;
}

}  // namespace Trelvik::Core::Orchestration

#endif
