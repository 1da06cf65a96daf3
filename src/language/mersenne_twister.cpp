/*
 * Fills the state from one seed, then regenerates all 624 words and their tempered outputs
 * together whenever a draw finds the outputs used up. The constructor leaves next_ at its end
 * value, so the first draw triggers the first twist.
 */
#include "language/mersenne_twister.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::size_t kWords = MersenneTwister32::kStateWords;
constexpr std::size_t kShift = 397;
constexpr std::uint32_t kInitMultiplier = 1812433253U;
constexpr std::uint32_t kMatrix = 0x9908B0DFU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7FFFFFFFU;

std::uint32_t mix(std::uint32_t current, std::uint32_t following, std::uint32_t far) {
    const std::uint32_t y = (current & kUpper) | (following & kLower);
    // Zero minus the low bit is 0 or 0xFFFFFFFF, so kMatrix is applied only when `following` is
    // odd.
    return far ^ (y >> 1U) ^ ((0U - (following & 1U)) & kMatrix);
}

std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11U;
    y ^= (y << 7U) & 0x9D2C5680U;
    y ^= (y << 15U) & 0xEFC60000U;
    y ^= y >> 18U;
    return y;
}

}  // namespace

MersenneTwister32::MersenneTwister32(std::uint32_t seed) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kWords; ++i) {
        const std::uint32_t previous = state_[i - 1];
        state_[i] = kInitMultiplier * (previous ^ (previous >> 30U)) + static_cast<std::uint32_t>(i);
    }
}

// Three runs, so that no word reads one this twist has already replaced except at a distance of 227
// words, which leaves each run free to vectorize.
void MersenneTwister32::twist() {
    std::size_t i = 0;
    for (; i < kWords - kShift; ++i) {
        state_[i] = mix(state_[i], state_[i + 1], state_[i + kShift]);
    }
    // From word 227 on, i + 397 would pass the end, so the index wraps: word 227 reads word 0.
    for (; i < kWords - 1; ++i) {
        state_[i] = mix(state_[i], state_[i + 1], state_[i + kShift - kWords]);
    }
    state_[kWords - 1] = mix(state_[kWords - 1], state_[0], state_[kShift - 1]);
    for (std::size_t k = 0; k < kWords; ++k) {
        tempered_[k] = temper(state_[k]);
    }
    next_ = 0;
}

}  // namespace Trelvik::Core::Quelna
