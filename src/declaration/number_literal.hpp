#pragma once
// The values of a number literal as the lexer reads it: decimal digits, optionally a point and more
// digits, never a sign or an exponent.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Quelna {

struct NumberLiteralValue {
    double number = 0.0;
    // The integer itself, or for a literal with a fraction the value truncated toward zero.
    std::int64_t integer = 0;
};

// `number` is the nearest double. Throws std::out_of_range "stod argument out of range" when the
// value has no normal double (checked first, integers included) and "stoll argument out of range"
// for an integer above INT64_MAX.
NumberLiteralValue readNumberLiteral(std::string_view text, bool fractional);

}  // namespace Trelvik::Core::Quelna
