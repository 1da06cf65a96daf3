#pragma once
// A double in fixed notation with six decimals, character for character what printf's "%f" writes in
// the C locale (the exact binary value rounded to six decimals, ties to even, "-" for every negative
// sign including -0). Finite values below 2^52 take an exact integer path; every other value goes
// through std::to_chars, which writes the same characters more slowly.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// Longest text: "%f" of the largest double has 309 integer digits, a sign, a point and six decimals.
inline constexpr std::size_t kFixedDecimalTextBytes = 320;

// Writes into `buffer` (at least kFixedDecimalTextBytes long) and returns the written part of it.
std::string_view writeFixedSixDecimals(double value, char* buffer);

}  // namespace Trelvik::Core::Orchestration
