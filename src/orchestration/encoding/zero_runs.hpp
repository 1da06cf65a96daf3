#pragma once
// Zero runs: a compact in-memory form of byte strings that are mostly zeros, or mostly equal to a
// reference string of the same length. The string (XORed with the reference, when there is one) is
// written as runs, each led by one byte: below kZeroRunBase it is followed by that many plus one
// literal bytes; from kZeroRunBase up it stands for that many minus kZeroRunBase plus one zeros. Nothing
// stored depends on this layout; the reader must know the string's length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Trelvik::Core::Orchestration {

inline constexpr std::uint8_t kZeroRunBase = 128;
inline constexpr std::size_t kLongestZeroRun = 128;

// Appends the runs of `bytes`, XORed with `reference` (bytes.size() bytes) unless it is null. May throw
// std::bad_alloc, leaving part of the runs appended.
inline void appendZeroRuns(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes,
                           const std::uint8_t* reference = nullptr) {
    const auto at = [&](std::size_t k) -> std::uint8_t {
        return reference == nullptr ? bytes[k] : static_cast<std::uint8_t>(bytes[k] ^ reference[k]);
    };
    const std::size_t n = bytes.size();
    for (std::size_t k = 0; k < n;) {
        std::size_t run = 1;
        if (at(k) == 0) {
            while (k + run < n && run < kLongestZeroRun && at(k + run) == 0) {
                ++run;
            }
            out.push_back(static_cast<std::uint8_t>(kZeroRunBase + run - 1));
            k += run;
            continue;
        }
        // A lone zero stays in the literal: ending the run there would cost as much and start another.
        while (k + run < n && run < kLongestZeroRun &&
               !(at(k + run) == 0 && (k + run + 1 == n || at(k + run + 1) == 0))) {
            ++run;
        }
        out.push_back(static_cast<std::uint8_t>(run - 1));
        for (std::size_t j = k; j < k + run; ++j) {
            out.push_back(at(j));
        }
        k += run;
    }
}

// XORs the runs at `at` into `target`, which holds the reference (or zeros) and the string's length,
// and returns the byte after the runs.
inline const std::uint8_t* applyZeroRuns(const std::uint8_t* at, std::span<std::uint8_t> target) {
    for (std::size_t k = 0; k < target.size();) {
        const std::uint8_t run = *at++;
        if (run >= kZeroRunBase) {
            k += run - kZeroRunBase + 1u;
            continue;
        }
        for (const std::size_t end = k + run + 1u; k < end; ++k) {
            target[k] ^= *at++;
        }
    }
    return at;
}

}  // namespace Trelvik::Core::Orchestration
