#include "jorv_artifact/fixed_decimal_text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>

namespace Trelvik::Core::Orchestration {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMillion = 1'000'000;
constexpr int kMantissaBits = 52;
constexpr int kExponentBias = 1075;  // value = mantissa x 2^(exponent field - bias)
// M x 10^6 stays below 2^73; a shift past that leaves less than half a unit, which rounds to 0.
constexpr int kLargestUsefulShift = 74;

std::string_view slowPath(double value, char* buffer) {
    const auto result = std::to_chars(buffer, buffer + kFixedDecimalTextBytes, value, std::chars_format::fixed, 6);
    return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

// |value| x 10^6 rounded half to even, for a value M x 2^-shift with shift >= 1; up to 2^52 x 10^6.
Wide scaledMillionths(std::uint64_t mantissa, int shift) {
    if (shift > kLargestUsefulShift) {
        return 0;
    }
    const Wide product = Wide{mantissa} * kMillion;
    const Wide quotient = product >> shift;
    const Wide remainder = product - (quotient << shift);
    const Wide half = Wide{1} << (shift - 1);
    const bool up = remainder > half || (remainder == half && (quotient & 1U) != 0);
    return quotient + (up ? 1U : 0U);
}

}  // namespace

std::string_view writeFixedSixDecimals(double value, char* buffer) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int exponentField = static_cast<int>((bits >> kMantissaBits) & 0x7FFU);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << kMantissaBits) - 1U);
    // Exponent fields from kExponentBias on hold whole numbers from 2^52 up, infinities and NaNs: rare
    // enough for the general conversion.
    if (exponentField >= kExponentBias) {
        return slowPath(value, buffer);
    }
    const std::uint64_t mantissa = exponentField == 0 ? fraction : fraction | (std::uint64_t{1} << kMantissaBits);
    const int shift = exponentField == 0 ? kExponentBias - 1 : kExponentBias - exponentField;
    const Wide millionths = scaledMillionths(mantissa, shift);

    char* out = buffer;
    if ((bits >> 63U) != 0) {
        *out++ = '-';
    }
    // Most values fit 64 bits, whose division is far cheaper than the 128-bit one.
    const bool narrow = (millionths >> 64U) == 0;
    const auto low = static_cast<std::uint64_t>(millionths);
    const std::uint64_t whole = narrow ? low / kMillion : static_cast<std::uint64_t>(millionths / kMillion);
    std::uint64_t decimals = narrow ? low % kMillion : static_cast<std::uint64_t>(millionths % kMillion);
    out = std::to_chars(out, buffer + kFixedDecimalTextBytes, whole).ptr;
    *out++ = '.';
    for (int digit = 5; digit >= 0; --digit) {
        out[digit] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
    }
    out += 6;
    return {buffer, static_cast<std::size_t>(out - buffer)};
}

}  // namespace Trelvik::Core::Orchestration
