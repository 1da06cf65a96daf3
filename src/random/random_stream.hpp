#pragma once
// One random stream of a RandomContext, addressed by (name, index): its splitmix64 state and what the
// context does with each draw it accounts for. deriveStreamSeed gives a new stream's state, so a
// stream's draws depend only on the master seed, its name and its index.

#include <cstdint>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Runtime {

enum class RandomStreamMode : std::uint8_t {
    none = 0,    // draws are only counted
    record = 1,  // every draw is appended to the recorded draws
    replay = 2,  // every draw must equal the next recorded draw
};

struct RandomStream {
    std::uint64_t state = 0;
    RandomStreamMode mode = RandomStreamMode::none;
    std::vector<std::uint64_t> recorded;
    // Recorded draws already matched in replay mode; never above recorded.size().
    std::uint64_t replayPosition = 0;
};

// The initial state (not the first output) of stream (name, index) under master seed `master`.
std::uint64_t deriveStreamSeed(std::uint64_t master, std::string_view name, std::uint64_t index);

}  // namespace Trelvik::Core::Runtime
