/*
 * Checks how declaration text is split into tokens, which values number tokens carry and how
 * errors are reported. Every token has a kind, its text and a position, and the list ends with an
 * end token of empty text. Lines and columns start at 1, and columns count bytes. Unknown
 * characters and unclosed strings or comments raise QuelnaError with a position, while numbers
 * that are out of range raise std::out_of_range.
 */
#include "declaration/lexer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "declaration/quelna_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

std::vector<Token> lex(const std::string& text) {
    return Lexer(text).tokenize();
}

// Kind code, text and position of every token, e.g. "3'->'@1:2 29''@1:5".
std::string shapeOf(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& token : tokens) {
        if (!out.empty()) {
            out += ' ';
        }
        // The kind is printed as its enum number, so adding or moving a token kind changes the
        // expected shapes.
        out += std::to_string(static_cast<int>(token.kind)) + "'" + token.text + "'@" +
               std::to_string(token.line) + ":" + std::to_string(token.column);
    }
    return out;
}

TEST(Lexer, TokenKindsTextsAndPositions) {
    struct Case {
        std::string text;
        std::string shape;
    };
    // A number takes a dot only when a digit follows, so "1.2.3" gives 1.2, a dot and 3, and
    // "10ms" splits before the letter. The longest operator wins: "-=-" is "-=" and "-". String
    // tokens drop their quotes, keep backslashes unchanged and sit at the opening quote. In the
    // text with the accented letter, that letter takes two bytes, so "x" stands at column 9. Block
    // comments do not nest; the first closing mark ends them.
    const std::vector<Case> cases = {
        {"", "29''@1:1"},
        {"a\n", "0'a'@1:1 29''@2:1"},
        {"  // note\n/* x\n */ \t", "29''@3:6"},
        {"a->b", "0'a'@1:1 3'->'@1:2 0'b'@1:4 29''@1:5"},
        {"a - > b", "0'a'@1:1 26'-'@1:3 23'>'@1:5 0'b'@1:7 29''@1:8"},
        {"10ms", "1'10'@1:1 0'ms'@1:3 29''@1:5"},
        {"1.x", "1'1'@1:1 13'.'@1:2 0'x'@1:3 29''@1:4"},
        {"1.2.3", "1'1.2'@1:1 13'.'@1:4 1'3'@1:5 29''@1:6"},
        {"1.", "1'1'@1:1 13'.'@1:2 29''@1:3"},
        {".5", "13'.'@1:1 1'5'@1:2 29''@1:3"},
        {"a_1 B9", "0'a_1'@1:1 0'B9'@1:5 29''@1:7"},
        {"== = =", "19'=='@1:1 14'='@1:4 14'='@1:6 29''@1:7"},
        {"<= < =", "22'<='@1:1 24'<'@1:4 14'='@1:6 29''@1:7"},
        {"-=-", "16'-='@1:1 26'-'@1:3 29''@1:4"},
        {"\"a\\b\"", "2'a\\b'@1:1 29''@1:6"},
        {"\"\" \"x\ty\r\"", "2''@1:1 2'x\ty\r'@1:4 29''@1:10"},
        {"\"caf\xC3\xA9\" x /* \xC3\xA9 */ // \xC3\xA9", "2'caf\xC3\xA9'@1:1 0'x'@1:9 29''@1:25"},
        {"/* a /* b */ c", "0'c'@1:14 29''@1:15"},
        {"a // no final line end", "0'a'@1:1 29''@1:23"},
        {"\tx", "0'x'@1:2 29''@1:3"},
        {"a\r\nb", "0'a'@1:1 0'b'@2:1 29''@2:2"},
        {"a/b", "0'a'@1:1 28'/'@1:2 0'b'@1:3 29''@1:4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shapeOf(lex(c.text)), c.shape);
    }
}

TEST(Lexer, EveryOperatorAndPunctuationInCodeOrder) {
    // The operators are written in the order of their enum numbers, starting at 3. With the end
    // token there are 27 tokens: the dot at index 10 has kind 13 and the end token at index 26 has
    // kind 29.
    const std::vector<Token> tokens = lex("-> { } ( ) [ ] ; : , . = += -= *= /= == != >= <= > < + - * /");
    ASSERT_EQ(tokens.size(), 27u);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(static_cast<int>(tokens[i].kind), static_cast<int>(i) + 3) << tokens[i].text;
    }
}

TEST(Lexer, NumberValues) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string text;
        double number;
        std::int64_t integer;
        bool isInteger;
    };
    // A literal with a dot is never an integer, even "0.000", and its integer field drops the
    // fraction, so 2.50 gives 2. The value 9007199254740993 is one more than a double can hold
    // exactly: the double becomes 9007199254740992 while the integer stays exact, so the integer
    // cannot be taken from the double. Leading zeros do not count towards overflow.
    const std::vector<Case> cases = {
        {"0", 0.0, 0, true},
        {"007", 7.0, 7, true},
        {"1.5", 1.5, 1, false},
        {"2.50", 2.5, 2, false},
        {"0.1", 0.1, 0, false},
        {"0.000", 0.0, 0, false},
        {"999999999999999999", 999999999999999999.0, 999999999999999999, true},
        {"1000000000000000000", 1e18, 1000000000000000000, true},
        {"00000000000000000000001", 1.0, 1, true},
        {"9223372036854775807", 9223372036854775807.0, kMax, true},
        {"9007199254740993", 9007199254740992.0, 9007199254740993, true},
        {"123456789012345678901.5", 123456789012345678901.5, std::numeric_limits<std::int64_t>::min(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Token> tokens = lex(c.text);
        // One number and the end token are expected. The assertion also protects the index below
        // and ends the whole test when it fails.
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_EQ(tokens[0].kind, TokenKind::Number);
        EXPECT_EQ(tokens[0].text, c.text);
        EXPECT_EQ(tokens[0].number, c.number);
        EXPECT_EQ(tokens[0].integer, c.integer);
        EXPECT_EQ(tokens[0].isInteger, c.isInteger);
    }
}

// Short decimals take a fast path; every literal must still read as the nearest double, exactly as
// the C library reads it.
TEST(Lexer, DecimalsReadAsTheNearestDouble) {
    std::vector<std::string> literals = {"0.1",
                                         "0.3",
                                         "123.456",
                                         "3.14159265358979",
                                         "999999999999999.9",
                                         "1.7976931348623157",
                                         "0.000000000000000000001",
                                         "0.0000000000000000000001",
                                         "0.00000000000000000000001",
                                         "9007199254740993.5",
                                         "00000000000000000012.5"};
    // The fixed start value gives the same literals on every run, so a failure can be repeated.
    // The unsigned arithmetic wraps round by definition.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto nextDigit = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper bits are used because the low bits of such a generator repeat after short
        // periods.
        return static_cast<char>('0' + (state >> 33) % 10);
    };
    for (int i = 0; i < 2000; ++i) {
        std::string literal;
        // The lengths run through 1 to 9 digits before the dot and 1 to 24 after it. For i = 10
        // both are 2. All 216 combinations come round about nine times in 2000 steps, which covers
        // short and long decimals.
        for (int n = 1 + i % 9; n > 0; --n) {
            literal += nextDigit();
        }
        literal += '.';
        for (int n = 1 + (i / 9) % 24; n > 0; --n) {
            literal += nextDigit();
        }
        literals.push_back(literal);
    }
    for (const std::string& literal : literals) {
        const std::vector<Token> tokens = lex(literal);
        ASSERT_EQ(tokens.size(), 2u) << literal;
        EXPECT_EQ(tokens[0].number, std::strtod(literal.c_str(), nullptr)) << literal;
        // For a decimal the integer field follows the rounded double and not the written digits.
        // "9007199254740993.5" reads as 9007199254740994, so that is also its integer.
        EXPECT_EQ(tokens[0].integer, static_cast<std::int64_t>(std::strtod(literal.c_str(), nullptr)))
            << literal;
    }
}

TEST(Lexer, NonNumberTokensCarryNoValue) {
    // The quoted 7 is a string and not a number, so its value fields stay zero. The loop covers
    // the end token too.
    for (const Token& token : lex("a \"7\" ->")) {
        EXPECT_EQ(token.number, 0.0);
        EXPECT_EQ(token.integer, 0);
        EXPECT_FALSE(token.isInteger);
    }
}

TEST(Lexer, NumbersWithoutARepresentationRaiseTheStandardRangeError) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The first integer is one above the signed 64-bit maximum but fits a double, so only the
    // integer conversion fails. A 1 with 309 zeros is beyond a double as well, and the double
    // error is the one seen. Very small values count as out of range too, even 1e-321, which a
    // double could still hold with reduced precision.
    const std::vector<Case> cases = {
        {"9223372036854775808", "stoll argument out of range"},
        {"x 99999999999999999999", "stoll argument out of range"},
        // The double conversion is checked first, for integers too.
        {"1" + std::string(309, '0'), "stod argument out of range"},
        {"1" + std::string(309, '0') + ".5", "stod argument out of range"},
        {"0." + std::string(400, '0') + "1", "stod argument out of range"},
        {"0." + std::string(320, '0') + "1", "stod argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            lex(c.text);
            ADD_FAILURE() << "no error";
        } catch (const QuelnaError& error) {
            // This handler turns the wrong kind of error into a failure that shows its message.
            ADD_FAILURE() << "QuelnaError " << error.what();
        } catch (const std::out_of_range& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(Lexer, LexicalErrorsAndTheirPositions) {
    struct Case {
        std::string text;
        std::string message;
        std::int32_t line;
        std::int32_t column;
    };
    const std::vector<Case> cases = {
        {"a $", "neznamy znak '$'", 1, 3},
        {"a _b", "neznamy znak '_'", 1, 3},
        {"x\n#", "neznamy znak '#'", 2, 1},
        {"a\\b", "neznamy znak '\\'", 1, 2},
        {"a !b", "neznamy znak '!'", 1, 3},
        {"\xEF\xBB\xBFsystem", "neznamy znak '\xEF'", 1, 1},
        {"caf\xC3\xA9", "neznamy znak '\xC3'", 1, 4},
        {"a\fb", "neznamy znak '\f'", 1, 2},
        {"\vb", "neznamy znak '\v'", 1, 1},
        {std::string("ab\0", 3), std::string("neznamy znak '\0'", 16), 1, 3},
        {"x\n  \"abc\ny\"", "neukonceny retezec", 2, 3},
        {"\"abc", "neukonceny retezec", 1, 1},
        {"a \"", "neukonceny retezec", 1, 3},
        {"a /*", "neukonceny blokovy komentar", 1, 3},
        {"/* x *", "neukonceny blokovy komentar", 1, 1},
        {"\n /* \n\n", "neukonceny blokovy komentar", 2, 2},
        {"/*/", "neukonceny blokovy komentar", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            lex(c.text);
            ADD_FAILURE() << "no error";
        } catch (const QuelnaError& error) {
            // The explicit length is needed for the null byte case: without it the string would
            // stop after 14 of the 16 characters.
            EXPECT_EQ(std::string(error.what(), c.message.size()), c.message);
            EXPECT_EQ(error.line, c.line);
            EXPECT_EQ(error.column, c.column);
        }
    }
}

TEST(QuelnaError, CopyKeepsMessageAndPosition) {
    auto original = std::make_unique<QuelnaError>("neznamy znak '$'", 3, 7);
    const QuelnaError copy = *original;
    // The original is destroyed before the copy is read, so the copy must keep its message alive
    // on its own.
    original.reset();
    EXPECT_STREQ(copy.what(), "neznamy znak '$'");
    EXPECT_EQ(copy.line, 3);
    EXPECT_EQ(copy.column, 7);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
