#pragma once
// The 32-bit Mersenne Twister (MT19937) of the topology builder: the same output sequence as
// std::mt19937 for the same 32-bit seed, computed faster. The standard engine keeps its words in
// uint_fast32_t (64 bits here) and picks the twist matrix with a branch that the state's random bits
// make unpredictable; this one keeps 32-bit words and masks instead, so the twist over the whole state
// runs without branches and vectorizes. A value type; copies continue the sequence independently.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Trelvik::Core::Quelna {

class MersenneTwister32 {
public:
    using result_type = std::uint32_t;

    explicit MersenneTwister32(std::uint32_t seed) {
        state_[0] = seed;
        for (std::size_t i = 1; i < kWords; ++i) {
            const std::uint32_t previous = state_[i - 1];
            state_[i] = kInitMultiplier * (previous ^ (previous >> 30U)) + static_cast<std::uint32_t>(i);
        }
    }

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFU; }

    result_type operator()() {
        if (next_ == kWords) {
            twist();
        }
        std::uint32_t y = state_[next_++];
        y ^= y >> 11U;
        y ^= (y << 7U) & 0x9D2C5680U;
        y ^= (y << 15U) & 0xEFC60000U;
        y ^= y >> 18U;
        return y;
    }

private:
    static constexpr std::size_t kWords = 624;
    static constexpr std::size_t kShift = 397;
    static constexpr std::uint32_t kInitMultiplier = 1812433253U;
    static constexpr std::uint32_t kMatrix = 0x9908B0DFU;
    static constexpr std::uint32_t kUpper = 0x80000000U;
    static constexpr std::uint32_t kLower = 0x7FFFFFFFU;

    static std::uint32_t mix(std::uint32_t current, std::uint32_t following, std::uint32_t far) {
        const std::uint32_t y = (current & kUpper) | (following & kLower);
        return far ^ (y >> 1U) ^ ((0U - (following & 1U)) & kMatrix);
    }

    // Three runs, so that no word reads one this twist has already replaced except at a distance of
    // 227 words, which leaves each run free to vectorize.
    void twist() {
        std::size_t i = 0;
        for (; i < kWords - kShift; ++i) {
            state_[i] = mix(state_[i], state_[i + 1], state_[i + kShift]);
        }
        for (; i < kWords - 1; ++i) {
            state_[i] = mix(state_[i], state_[i + 1], state_[i + kShift - kWords]);
        }
        state_[kWords - 1] = mix(state_[kWords - 1], state_[0], state_[kShift - 1]);
        next_ = 0;
    }

    std::array<std::uint32_t, kWords> state_{};
    std::size_t next_ = kWords;
};

}  // namespace Trelvik::Core::Quelna
