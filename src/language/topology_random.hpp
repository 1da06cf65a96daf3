#pragma once
// The draws the topology builder takes from its 32-bit Mersenne Twister. Every draw consumes exactly
// two generator outputs, so the sequence of weights and kept pairs depends only on the seed and the
// order of the draws, never on the platform.

#include <cstdint>
#include <random>

namespace Trelvik::Core::Quelna {

// Two successive outputs: the first becomes the high 32 bits, the second the low 32 bits.
std::uint64_t nextWord64(std::mt19937& generator);

// (nextWord64 >> 11) x 2^-53: a double in [0, 1) with 53 random bits.
double nextUnitDouble(std::mt19937& generator);

// nextUnitDouble x (high - low) + low, held below `high`: a result that rounds up to `high` becomes the
// next double below it.
double uniformBetween(std::mt19937& generator, double low, double high);

}  // namespace Trelvik::Core::Quelna
