#pragma once
// The draws the topology builder takes from its 32-bit Mersenne Twister (MersenneTwister32, or
// std::mt19937, which gives the same words). Every draw consumes exactly two generator outputs, so the
// sequence of weights and kept pairs depends only on the seed and the order of the draws, never on the
// platform. Inline, because the random pattern takes one draw per candidate pair.

#include <cmath>
#include <cstdint>

namespace Trelvik::Core::Quelna {

// Two successive outputs: the first becomes the high 32 bits, the second the low 32 bits.
template <typename Generator>
std::uint64_t nextWord64(Generator& generator) {
    const std::uint64_t high = static_cast<std::uint32_t>(generator());
    const std::uint64_t low = static_cast<std::uint32_t>(generator());
    return (high << 32U) | low;
}

// (nextWord64 >> 11) x 2^-53: a double in [0, 1) with 53 random bits.
template <typename Generator>
double nextUnitDouble(Generator& generator) {
    constexpr double kTwoToMinus53 = 0x1.0p-53;
    return static_cast<double>(nextWord64(generator) >> 11U) * kTwoToMinus53;
}

// The bits of a unit draw (nextWord64 >> 11) that fall below this bound are exactly those whose
// nextUnitDouble falls below `share`: the scaling by 2^-53 is exact, so the bound is the least count of
// 2^-53 steps at or above the share. A hot draw compares the integers and skips the conversion.
constexpr std::uint64_t unitBitsBelow(double share) {
    const double scaled = share * 0x1.0p53;
    const auto whole = static_cast<std::uint64_t>(scaled);
    return static_cast<double>(whole) < scaled ? whole + 1 : whole;
}

// nextUnitDouble(generator) < share, for `bound` = unitBitsBelow(share); the same two outputs drawn.
template <typename Generator>
bool nextUnitDoubleBelow(Generator& generator, std::uint64_t bound) {
    return (nextWord64(generator) >> 11U) < bound;
}

// nextUnitDouble x (high - low) + low, held below `high`: a result that rounds up to `high` becomes the
// next double below it.
template <typename Generator>
double uniformBetween(Generator& generator, double low, double high) {
    const double value = nextUnitDouble(generator) * (high - low) + low;
    return value < high ? value : std::nextafter(high, low);
}

}  // namespace Trelvik::Core::Quelna
