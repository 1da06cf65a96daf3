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
    static constexpr std::size_t kStateWords = 624;

    explicit MersenneTwister32(std::uint32_t seed);

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFU; }

    result_type operator()() {
        if (next_ == kStateWords) {
            twist();
        }
        return tempered_[next_++];
    }

private:
    // Replaces the whole state and tempers its words into the outputs; out of line, so that the
    // per-output call stays small enough to inline at every draw.
    void twist();

    std::array<std::uint32_t, kStateWords> state_{};
    std::array<std::uint32_t, kStateWords> tempered_{};  // the outputs of the current state, in order
    std::size_t next_ = kStateWords;
};

}  // namespace Trelvik::Core::Quelna
