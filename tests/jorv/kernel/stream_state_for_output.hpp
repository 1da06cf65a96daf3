#pragma once
// The raw stream state whose next splitmix64 draw outputs a chosen value, found by undoing the
// generator's finalizer step by step; lets a test force a draw, such as the zero draw.

#include <cstdint>

#include "random/split_mix64.hpp"

namespace Trelvik::Core::Testing {

// The multiplicative inverse of an odd m modulo 2^64 (each Newton step doubles the correct bits).
inline std::uint64_t inverseModulo64(std::uint64_t m) {
    std::uint64_t x = m;
    for (int i = 0; i < 6; ++i) {
        x *= 2 - m * x;
    }
    return x;
}

inline std::uint64_t undoXorShift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    for (int s = shift; s < 64; s += shift) {
        x ^= y >> s;
    }
    return x;
}

inline std::uint64_t streamStateForOutput(std::uint64_t output) {
    std::uint64_t z = undoXorShift(output, 31);
    z *= inverseModulo64(0x94d049bb133111ebULL);
    z = undoXorShift(z, 27);
    z *= inverseModulo64(0xbf58476d1ce4e5b9ULL);
    z = undoXorShift(z, 30);
    return z - Runtime::kSplitMixGamma;
}

}  // namespace Trelvik::Core::Testing
