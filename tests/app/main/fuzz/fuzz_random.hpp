#pragma once
// The run fuzzer's one source of choices: splitmix64 from the seed on the command line, so the same
// arguments give the same cases on every machine.

#include <cstddef>
#include <cstdint>
#include <span>

namespace QuelnaFuzz {

class FuzzRandom {
public:
    explicit FuzzRandom(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // 0 for an empty range, so callers need not guard empty files and lists.
    std::size_t below(std::size_t bound) noexcept {
        return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound);
    }

    template <typename T>
    const T& pick(std::span<const T> items) noexcept {
        return items[below(items.size())];
    }

private:
    std::uint64_t state_;
};

}  // namespace QuelnaFuzz
