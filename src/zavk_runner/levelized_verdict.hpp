#pragma once
// How a check's raw status becomes its status word and a count, and how the counts become the
// verdict. Raw status 0 passes (a hypothesis check: supported), 2 is blocked, 3 fails an ordinary
// check but leaves a hypothesis check inconclusive, and anything else fails.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::ZavkRunner {

inline constexpr int kRawStatusPassed = 0;
inline constexpr int kRawStatusBlocked = 2;
inline constexpr int kRawStatusInconclusive = 3;

// The verdict codes are the runner's exit codes.
enum class Verdict : int { Pass = 0, Fail = 1, Blocked = 2, Inconclusive = 3 };

std::string_view statusWord(int rawStatus, bool hypothesis);

struct LevelizedCounters {
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t blocked = 0;
    std::uint64_t inconclusive = 0;
    std::uint64_t supportedHypotheses = 0;

    void count(int rawStatus, bool hypothesis);
};

// Any failure decides; then anything blocked; then a run without a supported hypothesis.
Verdict verdictOf(const LevelizedCounters& counters);
std::string_view verdictWord(Verdict verdict);

}  // namespace Trelvik::Core::ZavkRunner
