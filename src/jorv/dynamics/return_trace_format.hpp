#pragma once
// Layout of the "JORVRTB1" blob of a ReturnTraceBank: the magic, u64 neuron count N, u64 time-constant
// count K, K int64 time constants (ns), N int64 last update times, 3NK f64 values in slot order, then
// a u64 checksum: fnv1a64 of every byte before it, magic included. It is the one JORV blob with a
// checksum.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kReturnTraceMagic{"JORVRTB1", 8};

inline constexpr std::size_t kReturnTraceHeaderBytes = 8 + 8 + 8;
inline constexpr std::size_t kReturnTraceChecksumBytes = 8;

// FNV-1a with the customary offset basis, not the system's stableHash64 basis.
inline constexpr std::uint64_t kFnv1aBasis = 0xcbf29ce484222325ULL;

inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = kFnv1aBasis;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= Orchestration::kStableHashPrime;
    }
    return hash;
}

}  // namespace Trelvik::Core::Jorv
