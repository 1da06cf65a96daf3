/*
 * Checks how printableText turns arbitrary bytes into printable text: well-formed UTF-8 stays,
 * control and malformed bytes become \xNN escapes, and a result over the limit is cut and ends in
 * "...". Both tests also feed a result back in, because printed text has to survive a second pass
 * unchanged.
 */
#include "app/text/printable_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Trelvik::Core::Orchestration {
namespace {

TEST(PrintableText, EscapesControlAndMalformedBytesAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain", "source.samples \\ 'quoted'", "source.samples \\ 'quoted'"},
        {"empty", "", ""},
        {"line feed and tab", "two\nlines\tand\r", "two\\x0alines\\x09and\\x0d"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"escape sequence", "\x1b[2J", "\\x1b[2J"},
        {"utf-8 of every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"c1 control", "\xc2\x85", "\\xc2\\x85"},
        {"stray continuation", "\x80x", "\\x80x"},
        {"truncated sequence", "\xe2\x82", "\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"latin-1", "caf\xe9", "caf\\xe9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printableText(c.text), c.printed) << c.name;
        // Holds because a backslash passes through as it is; were it escaped, the \x0a made from a
        // line feed would change here.
        EXPECT_EQ(printableText(c.printed), c.printed) << c.name << ": printing twice changes nothing";
    }
}

TEST(PrintableText, CutsBetweenWholePiecesAndMarksTheCut) {
    EXPECT_EQ(printableText("abcdef", 6), "abcdef");
    // The limit includes the marker: seven bytes exceed 6, so three are kept and three are dots.
    EXPECT_EQ(printableText("abcdefg", 6), "abc...");
    // Neither an escape nor a character is split.
    EXPECT_EQ(printableText("ab\ncdef", 7), "ab...");
    // Limit 7 leaves four bytes before the dots, but "ab" and the three-byte character need five,
    // so the character goes whole; limit 8 leaves room for it.
    EXPECT_EQ(printableText("ab\xe2\x82\xac"
                            "cdef",
                            7),
              "ab...");
    EXPECT_EQ(printableText("ab\xe2\x82\xac"
                            "cdef",
                            8),
              "ab\xe2\x82\xac...");

    // Each of these bytes prints as four characters, so the limit has to hold for the printed
    // size.
    const std::string huge(5'000'000, '\xff');
    const std::string printed = printableText(huge);
    EXPECT_LE(printed.size(), kEchoedTextLimit);
    EXPECT_EQ(printed.substr(0, 8), "\\xff\\xff");
    EXPECT_EQ(printed.substr(printed.size() - 3), "...");
    EXPECT_EQ(printableText(printed), printed);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
