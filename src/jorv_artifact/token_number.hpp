#pragma once
// Whether a token of a JORV declaration reads as a number, by the C library's decimal-to-double
// conversion in the "C" locale (this system never changes the locale): leading blanks, a sign, the
// spellings of infinity and NaN and hexadecimal forms are accepted as that conversion accepts them; a
// value out of range is not a number.

#include <optional>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// The value of the longest number at the start of `token`; trailing characters are allowed.
std::optional<double> leadingNumber(std::string_view token);

// The value only when the number uses up the whole token.
std::optional<double> wholeNumber(std::string_view token);

}  // namespace Trelvik::Core::Orchestration
