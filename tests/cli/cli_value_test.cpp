/*
 * Checks how one text value is judged against the type, bounds and allowed values of an argument.
 * The helpers turn the outcome of checkCliValue into a string, "ok" or the error message, so that
 * the tests can be tables of values. A refusal for a wrong type and one for a broken bound read
 * the same, while a value outside the allowed list has its own message.
 */
#include "cli/cli_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Runtime::Cli {
namespace {

// The name is fixed because the expected messages end in "for --value". A bound left as nullopt
// means no limit on that side.
CliArgument typed(CliValueType type, std::optional<std::string> minimum = std::nullopt,
                  std::optional<std::string> maximum = std::nullopt) {
    CliArgument argument;
    argument.name = "--value";
    argument.type = type;
    argument.minimum = std::move(minimum);
    argument.maximum = std::move(maximum);
    return argument;
}

// Only std::invalid_argument becomes text. Another exception, such as std::out_of_range from a
// conversion, leaves the helper and fails the test.
std::string verdict(const CliArgument& argument, const std::string& value) {
    try {
        checkCliValue(argument, value);
        return "ok";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

struct ValueCase {
    std::string value;
    bool accepted;
};

void expectVerdicts(const CliArgument& argument, std::initializer_list<ValueCase> cases) {
    // The expected refusal is built from the type name and the value, so "4x" for an integer must
    // give "invalid integer value '4x' for --value".
    const std::string refused = std::string("invalid ") + valueTypeName(argument.type) + " value '";
    for (const ValueCase& c : cases) {
        EXPECT_EQ(verdict(argument, c.value), c.accepted ? "ok" : refused + c.value + "' for --value")
            << "value '" << c.value << "'";
    }
}

TEST(CheckCliValue, IntegersAcceptLeadingBlanksAndOneSignAndNothingAfter) {
    // The limits are those of a signed 64-bit integer: 9223372036854775807 passes and one more is
    // refused. Leading zeros do not change the base, and a blank is accepted in front but not
    // behind.
    expectVerdicts(typed(CliValueType::Integer), {{"42", true},
                                                  {"+42", true},
                                                  {"-42", true},
                                                  {"  7", true},
                                                  {"\t-7", true},
                                                  {"007", true},
                                                  {"9223372036854775807", true},
                                                  {"-9223372036854775808", true},
                                                  {"9223372036854775808", false},
                                                  {"-9223372036854775809", false},
                                                  {"", false},
                                                  {" ", false},
                                                  {"+", false},
                                                  {"--1", false},
                                                  {"42 ", false},
                                                  {"4x", false},
                                                  {"0x10", false},
                                                  {"1e3", false},
                                                  {"1.0", false}});
}

TEST(CheckCliValue, NumbersConvertWhollyAndWithinRange) {
    // The whole text must be used up, so "1.5 " fails on its last blank. "1e999" is too large for
    // a double and is refused as an ordinary invalid value, not with a range error.
    expectVerdicts(typed(CliValueType::Number), {{"1.5", true},
                                                 {"-2e3", true},
                                                 {" 3", true},
                                                 {".5", true},
                                                 {"1.5 ", false},
                                                 {"1,5", false},
                                                 {"1e999", false},
                                                 {"", false},
                                                 {"abc", false}});
}

TEST(CheckCliValue, BoundsAreInclusiveAndCompareAsDoubles) {
    // With the bounds 0 and 10 the limits themselves pass, while -1 and 11 get the same message as
    // text that is no integer.
    expectVerdicts(typed(CliValueType::Integer, "0", "10"),
                   {{"0", true}, {"10", true}, {"-1", false}, {"11", false}});
    expectVerdicts(typed(CliValueType::Number, "-0.5", "0.5"),
                   {{"-0.5", true}, {"0.25", true}, {"-0.51", false}, {"0.5000001", false}});
    // A bound needs only a leading number; a bound without one refuses every value.
    expectVerdicts(typed(CliValueType::Integer, "5 units"), {{"5", true}, {"4", false}});
    // The unreadable bound is reported as an invalid value too, so the message names "0" and not
    // "lots".
    expectVerdicts(typed(CliValueType::Integer, std::nullopt, "lots"), {{"0", false}});
}

TEST(CheckCliValue, AllowedValuesAreCheckedFirstAndListedInTheMessage) {
    CliArgument level = typed(CliValueType::Integer);
    // "x" is listed although the type is integer, so that the list check and the type check can be
    // told apart.
    level.allowedValues = {"1", "2", "x"};
    EXPECT_EQ(verdict(level, "1"), "ok");
    // "3" is a valid integer, so only the list can refuse it. The message leaves out the type and
    // gives the allowed values in their declared order.
    EXPECT_EQ(verdict(level, "3"), "invalid value '3' for --value (expected 1, 2, x)");
    // An allowed value must still be of the argument's type.
    EXPECT_EQ(verdict(level, "x"), "invalid integer value 'x' for --value");
}

TEST(CheckCliValue, TextTypesTakeAnyValue) {
    // Boolean is included because this check puts no limit on its text. Empty and option-like
    // values pass as well.
    for (const CliValueType type : {CliValueType::String, CliValueType::Path, CliValueType::Boolean}) {
        expectVerdicts(typed(type), {{"", true}, {"-x", true}, {"a b=c", true}});
    }
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
