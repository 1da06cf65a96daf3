#include "declaration/number_literal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace Trelvik::Core::Quelna {
namespace {

// The powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A result that does not survive as a normal double (overflow, or a non-zero literal that would
// become zero or subnormal) is refused, as the standard decimal-to-double conversion refuses it.
double toDouble(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    const bool underflow =
        value == 0.0 ? text.find_first_not_of("0.") != std::string_view::npos : !std::isnormal(value);
    if (error == std::errc::result_out_of_range || underflow) {
        throw std::out_of_range("stod argument out of range");
    }
    return value;
}

NumberLiteralValue integerLiteral(std::string_view text) {
    const std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    // Up to 18 significant digits always fit; converting an exact int64 to double rounds to the
    // nearest double, exactly as reading the decimal text would.
    if (significant.size() <= 18) {
        std::int64_t value = 0;
        for (const char c : significant) {
            value = value * 10 + (c - '0');
        }
        return {static_cast<double>(value), value};
    }
    const double number = toDouble(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("stoll argument out of range");
    }
    return {number, value};
}

// With at most 15 significant digits the digits form an exact double m, and with at most 22 of
// them after the point 10^f is exact too; one correctly rounded division m / 10^f then gives the
// nearest double of the literal.
bool readShortFraction(std::string_view text, double& number) {
    std::int64_t mantissa = 0;
    int significantDigits = 0;
    std::size_t fractionDigits = 0;
    bool afterPoint = false;
    for (const char c : text) {
        if (c == '.') {
            afterPoint = true;
            continue;
        }
        fractionDigits += afterPoint ? 1 : 0;
        if (mantissa != 0 || c != '0') {
            ++significantDigits;
        }
        mantissa = mantissa * 10 + (c - '0');
        if (significantDigits > 15) {
            return false;
        }
    }
    if (fractionDigits >= kExactPowersOfTen.size()) {
        return false;
    }
    number = static_cast<double>(mantissa) / kExactPowersOfTen[fractionDigits];
    return true;
}

NumberLiteralValue fractionalLiteral(std::string_view text) {
    double number = 0.0;
    if (!readShortFraction(text, number)) {
        number = toDouble(text);
    }
    // Literals carry no sign, so only the upper bound can be exceeded; beyond it the result is the
    // value x86-64's truncating conversion gives.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    const std::int64_t integer =
        number < kTwoPow63 ? static_cast<std::int64_t>(number) : std::numeric_limits<std::int64_t>::min();
    return {number, integer};
}

}  // namespace

NumberLiteralValue readNumberLiteral(std::string_view text, bool fractional) {
    return fractional ? fractionalLiteral(text) : integerLiteral(text);
}

}  // namespace Trelvik::Core::Quelna
