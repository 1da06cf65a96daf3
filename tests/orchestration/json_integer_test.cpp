/*
 * Parses JSON text and reads it as integers of several widths, expecting a value or nullopt rather
 * than an exception. The table runs the same text through signed and unsigned 64-bit reads under
 * one float rule, and a second test checks that narrower types apply their own limits.
 */
#include "orchestration/json_integer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Trelvik::Core::Orchestration {
namespace {

using nlohmann::json;

struct Case {
    std::string text;
    JsonFloat floats;
    std::optional<std::int64_t> asSigned;
    // The two results are independent: "-7" is -7 as signed and nullopt as unsigned, since the
    // value lies below zero.
    std::optional<std::uint64_t> asUnsigned;
};

TEST(JsonInteger, ReadsEachKindOfNumberUnderTheCallersFloatRule) {
    // Some float rows sit on the edges of the ranges: 9223372036854775808.0 is exactly 2^63, one
    // past INT64_MAX but within unsigned, while 18446744073709551616.0 is 2^64 and fits neither.
    const std::vector<Case> cases = {
        {"7", JsonFloat::Refused, 7, 7U},
        {"-7", JsonFloat::Whole, -7, std::nullopt},
        {"9223372036854775807", JsonFloat::Refused, INT64_MAX, 9223372036854775807U},
        {"9223372036854775808", JsonFloat::Refused, std::nullopt, 9223372036854775808U},
        {"18446744073709551615", JsonFloat::Refused, std::nullopt, UINT64_MAX},
        {"-9223372036854775808", JsonFloat::Refused, INT64_MIN, std::nullopt},
        {"5.0", JsonFloat::Refused, std::nullopt, std::nullopt},
        {"5.0", JsonFloat::Whole, 5, 5U},
        {"5.5", JsonFloat::Whole, std::nullopt, std::nullopt},
        {"5.9", JsonFloat::TruncatedTowardZero, 5, 5U},
        {"-0.5", JsonFloat::TruncatedTowardZero, 0, 0U},
        {"-1.5", JsonFloat::TruncatedTowardZero, -1, std::nullopt},
        {"-1.0", JsonFloat::Whole, -1, std::nullopt},
        {"9223372036854775808.0", JsonFloat::Whole, std::nullopt, 9223372036854775808U},
        {"-9223372036854775808.0", JsonFloat::Whole, INT64_MIN, std::nullopt},
        {"18446744073709551616.0", JsonFloat::Whole, std::nullopt, std::nullopt},
        {"1e300", JsonFloat::TruncatedTowardZero, std::nullopt, std::nullopt},
        {"true", JsonFloat::Whole, std::nullopt, std::nullopt},
        {"\"7\"", JsonFloat::Whole, std::nullopt, std::nullopt},
        {"null", JsonFloat::Whole, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const json value = json::parse(c.text);
        EXPECT_EQ(jsonInteger<std::int64_t>(value, c.floats), c.asSigned) << c.text;
        EXPECT_EQ(jsonInteger<std::uint64_t>(value, c.floats), c.asUnsigned) << c.text;
    }
}

TEST(JsonInteger, NarrowTypesKeepTheirOwnRange) {
    EXPECT_EQ(jsonInteger<std::uint8_t>(json::parse("255"), JsonFloat::Refused), std::uint8_t{255});
    EXPECT_EQ(jsonInteger<std::uint8_t>(json::parse("256"), JsonFloat::Refused), std::nullopt);
    // The fraction is dropped before the range check, so 255.9 becomes 255 and fits, while 256.0
    // is whole yet too large.
    EXPECT_EQ(jsonInteger<std::uint8_t>(json::parse("255.9"), JsonFloat::TruncatedTowardZero), std::uint8_t{255});
    EXPECT_EQ(jsonInteger<std::uint8_t>(json::parse("256.0"), JsonFloat::Whole), std::nullopt);
    EXPECT_EQ(jsonInteger<std::int32_t>(json::parse("-2147483648"), JsonFloat::Refused), INT32_MIN);
    EXPECT_EQ(jsonInteger<std::int32_t>(json::parse("-2147483649"), JsonFloat::Refused), std::nullopt);
    // A double holds this value exactly, so the refusal comes from the int32 limit and not from
    // rounding.
    EXPECT_EQ(jsonInteger<std::int32_t>(json::parse("-2147483649.0"), JsonFloat::Whole), std::nullopt);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
