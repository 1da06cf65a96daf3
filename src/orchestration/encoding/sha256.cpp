/*
 * Computes SHA-256 over input that arrives in pieces of any size. The hasher passes whole blocks
 * to a compression function chosen at construction and holds back an incomplete block until more
 * bytes or the end arrive. Finishing pads that remainder, compresses it and formats the state as
 * hex. The one-shot functions run the same hasher over a single piece, so both routes share the
 * padding and buffering.
 */
#include "orchestration/encoding/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::size_t kLengthFieldSize = 8;

constexpr Sha256State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

Sha256CompressFn selectCompression() {
    return sha256ShaExtensionsAvailable() ? sha256CompressShaExtensions : sha256CompressPortable;
}

Sha256CompressFn dispatchedCompression() {
    // The CPU is queried once, on the first call; initialisation of a local static is thread-safe.
    static const Sha256CompressFn compress = selectCompression();
    return compress;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : Sha256Hasher(dispatchedCompression()) {}

Sha256Hasher::Sha256Hasher(Sha256CompressFn compress) : compress_(compress), state_(kInitialState) {}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;  // an empty span may carry no pointer at all
    }
    length_ += bytes.size();
    // A held-back block must be completed before later bytes are compressed, or blocks would be
    // hashed out of order. With 60 bytes pending and 10 given, 4 complete the block and the other
    // 6 become the new tail.
    if (pendingSize_ > 0) {
        const std::size_t taken = std::min(kBlockSize - pendingSize_, bytes.size());
        std::memcpy(pending_ + pendingSize_, bytes.data(), taken);
        pendingSize_ += taken;
        bytes = bytes.subspan(taken);
        if (pendingSize_ < kBlockSize) {
            return;
        }
        compress_(state_, pending_, 1);
        pendingSize_ = 0;
    }
    // Whole blocks straight from the caller's bytes, without a copy.
    const std::size_t wholeBlocks = bytes.size() / kBlockSize;
    if (wholeBlocks > 0) {
        compress_(state_, bytes.data(), wholeBlocks);
    }
    const std::span<const std::uint8_t> tail = bytes.subspan(wholeBlocks * kBlockSize);
    if (!tail.empty()) {
        std::memcpy(pending_, tail.data(), tail.size());
    }
    // Less than a block stays pending between calls, and finish() relies on this for the room its
    // padding needs.
    pendingSize_ = tail.size();
}

std::string Sha256Hasher::finish() {
    // The tail, the 0x80 marker, zero fill and the 64-bit big-endian bit length take one block, or two
    // when fewer than 9 bytes are left after the tail.
    std::uint8_t last[2 * kBlockSize] = {};
    if (pendingSize_ > 0) {
        std::memcpy(last, pending_, pendingSize_);
    }
    last[pendingSize_] = 0x80;
    // With 55 bytes pending, 55 + 1 + 8 = 64 fits one block; with 56 the sum is 65, so the length
    // moves to a second block.
    const std::size_t lastBlocks = pendingSize_ + 1 + kLengthFieldSize > kBlockSize ? 2 : 1;
    const std::uint64_t bitLength = length_ * 8;
    for (std::size_t i = 0; i < kLengthFieldSize; ++i) {
        // Filled from the last byte backwards, lowest byte first, which leaves the length
        // big-endian.
        last[lastBlocks * kBlockSize - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    compress_(state_, last, lastBlocks);

    std::vector<std::uint8_t> digest;
    digest.reserve(state_.size() * 4);
    for (const std::uint32_t word : state_) {
        // Each state word goes out high byte first, as the digest format requires, whatever the
        // byte order of the CPU.
        for (int shift = 24; shift >= 0; shift -= 8) {
            appendU8(digest, static_cast<std::uint8_t>(word >> shift));
        }
    }
    return toLowerHex(digest);
}

std::string sha256With(Sha256CompressFn compress, std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher(compress);
    hasher.update(bytes);
    return hasher.finish();
}

std::string sha256(std::span<const std::uint8_t> bytes) {
    return sha256With(dispatchedCompression(), bytes);
}

std::string sha256(std::string_view text) {
    return sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Trelvik::Core::Orchestration
