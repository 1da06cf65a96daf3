/*
 * Feeds short source strings to parseDuration and pins both its results and its failures. One
 * table checks that literal and unit scale to an exact int64 count of nanoseconds and that the
 * parser then stands at the end of the input. The other expects a complete ParseFailure, whose two
 * numbers are the line and column of the token quoted in the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::failureOf;
using Testing::ParseFailure;
using Testing::parserFor;

TEST(Duration, ScalesByItsUnitToWholeNanoseconds) {
    // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it is the greatest
    // positive count that a literal held as a double can give.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"7 ns", 7},
        {"1.5 ms", 1'500'000},
        {"2.5us", 2'500},
        {"0.25 s", 250'000'000},
        {"0.001 ms", 1'000},
        {"-2 s", -2'000'000'000},
        {"- 3 us", -3'000},
        {"0 s", 0},
        {"9223372036854774784 ns", 9'223'372'036'854'774'784},
        // The literal's double is 2^63, which only a negative duration can hold.
        {"-9223372036854775807 ns", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [source, nanoseconds] : cases) {
        Parser parser = parserFor(source);
        EXPECT_EQ(parser.parseDuration("trvani"), nanoseconds) << source;
        EXPECT_TRUE(parser.check(TokenKind::End)) << source;
    }
}

TEST(Duration, FailsWithTheCallersWhat) {
    // A fractional result is reported on the token after the unit, so 0.5 ns; fails at column 7,
    // while a value out of range points back to its literal, without the sign. As a double,
    // 9223372036854775807 rounds up to 2^63, which no positive int64 holds.
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"0.5 ns;", {"doba trvani neni cely nasobek nanosekundy (trvani) (u ';')", 1, 7}},
        {"1.0000001 us", {"doba trvani neni cely nasobek nanosekundy (trvani) (u '<konec>')", 1, 13}},
        // The missing-unit message has no closing parenthesis of its own.
        {"5;", {"chybi jednotka casu (ns|us|ms|s) u trvani (u ';')", 1, 2}},
        {"5 sec", {"chybi jednotka casu (ns|us|ms|s) u trvani (u 'sec')", 1, 3}},
        {"ms", {"ocekavana doba trvani (trvani) (u 'ms')", 1, 1}},
        {"- x", {"ocekavana doba trvani (trvani) (u 'x')", 1, 3}},
        // A value beyond int64 nanoseconds fails at its literal.
        {"9300000000 s", {"doba trvani presahuje rozsah int64 nanosekund (trvani) (u '9300000000')", 1, 1}},
        {"-9300000000 s", {"doba trvani presahuje rozsah int64 nanosekund (trvani) (u '9300000000')", 1, 2}},
        {"9223372036854775807 ns",
         {"doba trvani presahuje rozsah int64 nanosekund (trvani) (u '9223372036854775807')", 1, 1}},
        {"  10000000000.5 s",
         {"doba trvani presahuje rozsah int64 nanosekund (trvani) (u '10000000000.5')", 1, 3}},
    };
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(failureOf(source, [](Parser& parser) { parser.parseDuration("trvani"); }), failure)
            << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
