#pragma once
// Decimal conversions of command-line values and of the text bounds stored in a descriptor. They report
// failure as a status, never as an exception, so that every caller raises its own message.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Runtime::Cli {

enum class NumberStatus { Ok, NoNumber, OutOfRange, TrailingText };

template <typename T>
struct NumberResult {
    NumberStatus status = NumberStatus::NoNumber;
    T value{};
};

// A signed 64-bit base-10 integer: leading white space and one sign accepted, nothing may follow.
NumberResult<std::int64_t> parseInteger(std::string_view text);

// A double as the C library reads one (decimal, exponent, hexadecimal, inf, nan); leading white space
// accepted. With `wholeText` nothing may follow; without it a leading number suffices.
NumberResult<double> parseNumber(std::string_view text, bool wholeText);

}  // namespace Trelvik::Core::Runtime::Cli
