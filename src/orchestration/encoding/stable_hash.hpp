#pragma once
// The system's shared 64-bit content hash: FNV-1a with the standard 64-bit prime and the offset basis
// 0x14650FB0739D0383. The basis is not the customary FNV one; stored hashes (manifests, model files,
// random seeds) depend on exactly this value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace Trelvik::Core::Orchestration {

inline constexpr std::uint64_t kStableHashBasis = 0x14650FB0739D0383ULL;
inline constexpr std::uint64_t kStableHashPrime = 0x100000001B3ULL;

// Continues a hash over more bytes, so a caller can hash pieces without joining them.
constexpr std::uint64_t stableHash64Continue(std::uint64_t hash, std::string_view bytes) noexcept {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kStableHashPrime;
    }
    return hash;
}

constexpr std::uint64_t stableHash64(std::string_view bytes) noexcept {
    return stableHash64Continue(kStableHashBasis, bytes);
}

inline std::uint64_t stableHash64(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t hash = kStableHashBasis;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= kStableHashPrime;
    }
    return hash;
}

}  // namespace Trelvik::Core::Orchestration
