/*
 * Turns pairs of 32-bit Mersenne Twister outputs into a 64-bit word, a 53-bit double in [0, 1) and
 * a value held below an upper bound, each draw building on the one before.
 */
#include "language/topology_random.hpp"

#include <cmath>

namespace Trelvik::Core::Quelna {

std::uint64_t nextWord64(std::mt19937& generator) {
    const std::uint64_t high = generator();
    const std::uint64_t low = generator();
    return (high << 32U) | low;
}

double nextUnitDouble(std::mt19937& generator) {
    constexpr double kTwoToMinus53 = 0x1.0p-53;
    return static_cast<double>(nextWord64(generator) >> 11U) * kTwoToMinus53;
}

double uniformBetween(std::mt19937& generator, double low, double high) {
    const double value = nextUnitDouble(generator) * (high - low) + low;
    return value < high ? value : std::nextafter(high, low);
}

}  // namespace Trelvik::Core::Quelna
