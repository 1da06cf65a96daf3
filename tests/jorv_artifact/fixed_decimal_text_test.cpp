/*
 * Checks writeFixedSixDecimals against std::to_chars with fixed format and six decimals, demanding
 * the same characters for zeros, ties, extremes, infinities, NaNs and random doubles.
 */
#include "jorv_artifact/fixed_decimal_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

// The expected text comes from the standard library's conversion, so no list of results has to be
// kept here.
std::string reference(double value) {
    char buffer[kFixedDecimalTextBytes];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

std::string written(double value) {
    char buffer[kFixedDecimalTextBytes];
    return std::string(writeFixedSixDecimals(value, buffer));
}

TEST(FixedDecimalText, MatchesTheGeneralConversionOnEdgesTiesAndSpecialValues) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Around 2^52 doubles stop having a fractional part, so the values just below, at and above it
    // cover both sides of that change.
    std::vector<double> values{0.0, -0.0, 1e-7, -1e-7, 4e-7, 5e-7, 6e-7, 0.1, -0.25, 1.0, 123.4567895,
                               std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min(),
                               std::nextafter(0x1.0p52, 0.0), 0x1.0p52, 0x1.0p53 + 2, 1e300, -1e300,
                               std::numeric_limits<double>::max(), kInf, -kInf,
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    // Odd multiples of 1/128 are the doubles exactly halfway between two millionths.
    for (int n = -4001; n <= 4001; ++n) {
        values.push_back(n / 128.0);
        values.push_back(n / 128.0 + 1000.0);
        values.push_back(std::nextafter(n / 128.0, kInf));
        values.push_back(std::nextafter(n / 128.0, -kInf));
    }
    for (const double value : values) {
        EXPECT_EQ(written(value), reference(value)) << std::hexfloat << value;
    }
    EXPECT_EQ(written(1.0 / 128.0), "0.007812");  // the tie goes to the even digit
    EXPECT_EQ(written(3.0 / 128.0), "0.023438");
    EXPECT_EQ(written(-0.0), "-0.000000");
}

TEST(FixedDecimalText, MatchesTheGeneralConversionOnRandomDoubles) {
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> weight(-2.0, 2.0);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns spread over the whole exponent range, while the uniform values stay
        // between -2 and 2, where the fraction digits matter more.
        const double bits = std::bit_cast<double>(random());
        if (!std::isnan(bits)) {
            ASSERT_EQ(written(bits), reference(bits)) << std::hexfloat << bits;
        }
        const double value = weight(random);
        ASSERT_EQ(written(value), reference(value)) << std::hexfloat << value;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
