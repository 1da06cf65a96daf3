/*
 * The SHA-256 compression in plain C++, needing no special CPU instructions. Each 64-byte block is
 * expanded into 64 schedule words and mixed into the state in 64 rounds, so blocks must be given
 * in message order.
 */
#include <bit>

#include "orchestration/encoding/sha256_compress.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

std::uint32_t loadBigEndian32(const std::uint8_t* p) {
    // The bytes are widened before shifting, since a promoted int could not hold a first byte of
    // 0x80 or more shifted by 24.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void compressBlock(Sha256State& state, const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        w[t] = loadBigEndian32(block + 4 * t);
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + choose + kSha256RoundConstants[t] + w[t];
        const std::uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + majority;
        // The variables shift from h down to a, so each takes its neighbour's old value; e must
        // read d before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the state it started from, wrapping modulo 2^32, and carries
    // into the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

// The caller provides 64 * blockCount readable bytes; a count of zero leaves the state unchanged.
void sha256CompressPortable(Sha256State& state, const std::uint8_t* blocks, std::size_t blockCount) {
    for (std::size_t i = 0; i < blockCount; ++i) {
        compressBlock(state, blocks + 64 * i);
    }
}

}  // namespace Trelvik::Core::Orchestration
