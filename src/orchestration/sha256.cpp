/*
 * Computes SHA-256 by running the whole 64-byte blocks straight from the input, then one or two
 * padded blocks built on the stack, through a compression function. Both public overloads end in
 * sha256With, which takes that function as a parameter, so padding and hex output are the same
 * whichever implementation the CPU check picks.
 */
#include "orchestration/sha256.hpp"

#include <cstring>
#include <vector>

#include "orchestration/byte_append.hpp"
#include "orchestration/sha256_compress.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kLengthFieldSize = 8;

constexpr Sha256State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

Sha256CompressFn selectCompression() {
    return sha256ShaExtensionsAvailable() ? sha256CompressShaExtensions : sha256CompressPortable;
}

}  // namespace

std::string sha256With(Sha256CompressFn compress, std::span<const std::uint8_t> bytes) {
    Sha256State state = kInitialState;
    const std::size_t wholeBlocks = bytes.size() / kBlockSize;
    if (wholeBlocks > 0) {
        compress(state, bytes.data(), wholeBlocks);
    }

    // The tail, the 0x80 marker, zero fill and the 64-bit big-endian bit length take one block, or two
    // when fewer than 9 bytes are left after the tail.
    const std::size_t tailSize = bytes.size() - wholeBlocks * kBlockSize;
    std::uint8_t last[2 * kBlockSize] = {};
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (tailSize > 0) {
        std::memcpy(last, bytes.data() + wholeBlocks * kBlockSize, tailSize);
    }
    last[tailSize] = 0x80;
    // A 55-byte tail gives 55 + 1 + 8 = 64 and fits one block; 56 gives 65 and needs two.
    const std::size_t lastBlocks = tailSize + 1 + kLengthFieldSize > kBlockSize ? 2 : 1;
    const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (std::size_t i = 0; i < kLengthFieldSize; ++i) {
        last[lastBlocks * kBlockSize - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    compress(state, last, lastBlocks);

    std::vector<std::uint8_t> digest;
    digest.reserve(state.size() * 4);
    for (const std::uint32_t word : state) {
        // Most significant byte first, so the word 0x6a09e667 becomes 6a 09 e6 67.
        for (int shift = 24; shift >= 0; shift -= 8) {
            appendU8(digest, static_cast<std::uint8_t>(word >> shift));
        }
    }
    return toLowerHex(digest);
}

std::string sha256(std::span<const std::uint8_t> bytes) {
    // The CPU is asked once, at the first call, and the choice is kept.
    static const Sha256CompressFn compress = selectCompression();
    return sha256With(compress, bytes);
}

std::string sha256(std::string_view text) {
    return sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Trelvik::Core::Orchestration
