#pragma once
// The splitmix64 generator behind every random stream, shared by the host and the device kernels: a
// stream's raw state is a counter that each draw advances by kSplitMixGamma, and the draw's output is
// the mix of the new counter. Kernels draw from a copy of a stream's state and report where it ended.

#include <cstdint>

#include "random/host_device.hpp"

namespace Trelvik::Core::Runtime {

inline constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ULL;
// kSplitMixGamma * kSplitMixGammaInverse == 1 modulo 2^64: turns a state distance into a draw count.
inline constexpr std::uint64_t kSplitMixGammaInverse = 0xf1de83e19937733dULL;

QUELNA_HD constexpr std::uint64_t splitMix64(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One draw: advances the state and returns the draw's output.
QUELNA_HD constexpr std::uint64_t splitMixNext(std::uint64_t& state) {
    state += kSplitMixGamma;
    return splitMix64(state);
}

// The uniform double in [0, 1) that every consumer makes of a draw: its top 53 bits times 2^-53.
QUELNA_HD constexpr double uniformFromDraw(std::uint64_t output) {
    return static_cast<double>(output >> 11) * 0x1.0p-53;
}

// Initial state of stream (name, index) given the stable hash of the name, so a device or a backend can
// seed a stream from a precomputed name hash without a context.
QUELNA_HD constexpr std::uint64_t streamSeedFromNameHash(std::uint64_t master, std::uint64_t nameHash,
                                                         std::uint64_t index) {
    return splitMix64(index ^ splitMix64(nameHash ^ splitMix64(master + kSplitMixGamma)));
}

}  // namespace Trelvik::Core::Runtime
