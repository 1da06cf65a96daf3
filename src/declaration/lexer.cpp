/*
 * Cuts the source text into tokens in one forward pass. tokenize() alternates between skipTrivia()
 * and scanToken(), which picks a scanner by the token's first byte; the scanner measures the token
 * and then moves past it. All of them share position_, line_ and column_, which must move
 * together, so movement goes through advance(), skipInLine() or skipLines(). The position is not
 * reset, so a second tokenize() call would find just the end of the text.
 */
#include "declaration/lexer.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "declaration/number_literal.hpp"
#include "declaration/quelna_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// A plain range test, unlike std::isdigit, is also defined for negative char values, which bytes
// from 0x80 up can have.
constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Built at compile time from isIdentifierChar(), so the two cannot disagree. Index it with an
// unsigned char: a plain char may be negative.
constexpr std::array<bool, 256> kIdentifierChar = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = isIdentifierChar(static_cast<char>(c));
    }
    return table;
}();

// Byte classes of the token-count estimate: 0 blank, 1 part of a word or number, 2 anything else.
constexpr std::array<std::uint8_t, 256> kEstimateClass = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const char byte = static_cast<char>(c);
        // The point counts as a word byte so that "1.5" is estimated as one token. "a.b" is then
        // also estimated as one although it gives three; the vector simply grows if the estimate
        // falls short.
        classes[static_cast<std::size_t>(c)] = isBlank(byte)                             ? 0
                                               : (isIdentifierChar(byte) || byte == '.') ? 1
                                                                                         : 2;
    }
    return classes;
}();

// Whether a byte of class `current` after one of class `previous` starts a token of the estimate.
constexpr std::uint8_t kEstimateStart[3][3] = {{0, 1, 1}, {0, 0, 1}, {0, 1, 1}};

// One token per run of word bytes and one per other visible byte: close to the real count for code,
// above it for comments and strings. Reserving it spares the vector's regrowth copies; reserved but
// unused capacity is never touched.
std::size_t estimateTokenCount(std::string_view text) noexcept {
    // Starts at one for the End token. "a+b;" adds one for each of its four bytes and gives 5, the
    // exact count.
    std::size_t count = 1;
    std::uint8_t previous = 0;
    for (const char c : text) {
        const std::uint8_t current = kEstimateClass[static_cast<unsigned char>(c)];
        count += kEstimateStart[previous][current];
        previous = current;
    }
    return count;
}

}  // namespace

Lexer::Lexer(std::string source) : source_(std::move(source)) {}

std::vector<Token> Lexer::tokenize() {
    std::vector<Token> tokens;
    tokens.reserve(estimateTokenCount(source_));
    for (;;) {
        skipTrivia();
        // Tokens are built in place; a default Token is the End token.
        Token& token = tokens.emplace_back();
        token.line = line_;
        token.column = column_;
        if (position_ >= source_.size()) {
            return tokens;
        }
        scanToken(token);
    }
}

// Has no bounds check: the caller makes sure that a byte is left.
char Lexer::advance() noexcept {
    const char c = source_[position_++];
    if (c == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    return c;
}

// The 0 returned past the end matches no operator byte, so look-ahead on the last byte of the text
// needs no check of its own.
char Lexer::peek(std::size_t offset) const noexcept {
    const std::size_t index = position_ + offset;
    return index < source_.size() ? source_[index] : '\0';
}

// An LF among these bytes would leave line_ behind and make the following columns too large.
void Lexer::skipInLine(std::size_t count) noexcept {
    position_ += count;
    column_ += static_cast<std::int32_t>(count);
}

void Lexer::skipTrivia() {
    const std::size_t size = source_.size();
    while (position_ < size) {
        const char c = source_[position_];
        if (c == ' ' || c == '\t' || c == '\r') {
            skipInLine(1);
            continue;
        }
        if (c == '\n') {
            advance();
            continue;
        }
        if (c != '/') {
            return;
        }
        const char next = peek(1);
        if (next == '/') {
            // The LF itself is left for the next round, where advance() counts the line. Without
            // one the comment runs to the end of the text.
            const std::size_t lineEnd = source_.find('\n', position_ + 2);
            skipInLine((lineEnd == std::string::npos ? size : lineEnd) - position_);
            continue;
        }
        // A slash that opens no comment is an operator and is left to scanOperator().
        if (next != '*') {
            return;
        }
        // Block comments do not nest: the first "*/" after the opening "/*" ends it.
        const std::size_t close = source_.find("*/", position_ + 2);
        if (close == std::string::npos) {
            // Nothing has been skipped yet, so the error points at the opening of the comment, not
            // at the end of the text.
            throw QuelnaError("neukonceny blokovy komentar", line_, column_);
        }
        skipLines(close + 2 - position_);
    }
}

void Lexer::skipLines(std::size_t count) noexcept {
    const std::size_t end = position_ + count;
    std::size_t lineStart = std::string::npos;
    // When no LF is left, find() returns npos, which is larger than end and stops the loop.
    for (std::size_t lf = source_.find('\n', position_); lf < end; lf = source_.find('\n', lf + 1)) {
        ++line_;
        lineStart = lf + 1;
    }
    // After an LF the column restarts from the last line: for a slash, "*a", LF, "bc*" and a
    // slash, end is 8 and lineStart 4, which gives column 5. Without an LF the column just grows
    // by count.
    column_ = lineStart == std::string::npos ? column_ + static_cast<std::int32_t>(count)
                                             : static_cast<std::int32_t>(end - lineStart) + 1;
    position_ = end;
}

// An underscore cannot start an identifier, so a leading one reaches scanOperator() and is refused
// there.
void Lexer::scanToken(Token& token) {
    const char c = source_[position_];
    if (isIdentifierStart(c)) {
        scanIdentifier(token);
    } else if (isDigit(c)) {
        scanNumber(token);
    } else if (c == '"') {
        scanString(token);
    } else {
        scanOperator(token);
    }
}

void Lexer::take(Token& token, TokenKind kind, std::size_t length) {
    token.kind = kind;
    // The text is copied before the move because it is read from position_.
    token.text.append(source_.data() + position_, length);
    skipInLine(length);
}

void Lexer::scanIdentifier(Token& token) {
    std::size_t end = position_ + 1;
    while (end < source_.size() && kIdentifierChar[static_cast<unsigned char>(source_[end])]) {
        ++end;
    }
    take(token, TokenKind::Identifier, end - position_);
}

// Stops at the first byte that does not fit, without requiring a blank: "10ms" gives a number and
// an identifier, and "1.2.3" gives 1.2, a Dot and 3.
void Lexer::scanNumber(Token& token) {
    const std::size_t size = source_.size();
    std::size_t end = position_;
    while (end < size && isDigit(source_[end])) {
        ++end;
    }
    // A point belongs to the number only when a digit follows it: "1." is a number and a Dot.
    const bool fractional = end + 1 < size && source_[end] == '.' && isDigit(source_[end + 1]);
    if (fractional) {
        end += 2;
        while (end < size && isDigit(source_[end])) {
            ++end;
        }
    }
    // take() comes first because the conversion below reads token.text.
    take(token, TokenKind::Number, end - position_);
    const NumberLiteralValue value = readNumberLiteral(token.text, fractional);
    // Both values are set for either form: "1.9" gets number 1.9 and integer 1. Readers must
    // therefore test isInteger before they use integer.
    token.number = value.number;
    token.integer = value.integer;
    token.isInteger = !fractional;
}

// There are no escapes: a backslash is an ordinary byte and the next quote ends the string. A
// string must close on its own line, which is also what allows skipInLine() at the end.
void Lexer::scanString(Token& token) {
    const std::size_t size = source_.size();
    const std::size_t start = position_ + 1;
    std::size_t end = start;
    while (end < size && source_[end] != '"' && source_[end] != '\n') {
        ++end;
    }
    if (end >= size || source_[end] == '\n') {
        throw QuelnaError("neukonceny retezec", line_, column_);
    }
    token.kind = TokenKind::String;
    // The text excludes both quotes, but the move covers them: a quoted ab at position 0 has start
    // 1 and end 3, and moves 4 bytes.
    token.text.append(source_.data() + start, end - start);
    skipInLine(end + 1 - position_);
}

void Lexer::scanOperator(Token& token) {
    const char c = source_[position_];
    const bool equalsFollows = peek(1) == '=';
    // A byte followed by "=" either forms the two-byte operator or stands alone.
    const auto withEquals = [&](TokenKind paired, TokenKind single) {
        equalsFollows ? take(token, paired, 2) : take(token, single, 1);
    };
    switch (c) {
        case '-':
            // The arrow is tested first, because withEquals() knows just "-=" and "-".
            if (peek(1) == '>') {
                return take(token, TokenKind::Arrow, 2);
            }
            return withEquals(TokenKind::MinusAssign, TokenKind::Minus);
        case '+':
            return withEquals(TokenKind::PlusAssign, TokenKind::Plus);
        case '*':
            return withEquals(TokenKind::StarAssign, TokenKind::Star);
        case '/':
            return withEquals(TokenKind::SlashAssign, TokenKind::Slash);
        case '>':
            return withEquals(TokenKind::GreaterEqual, TokenKind::Greater);
        case '<':
            return withEquals(TokenKind::LessEqual, TokenKind::Less);
        case '=':
            return withEquals(TokenKind::Equal, TokenKind::Assign);
        case '!':
            // A lone "!" is no token and falls through to the error below.
            if (equalsFollows) {
                return take(token, TokenKind::NotEqual, 2);
            }
            break;
        case '{':
            return take(token, TokenKind::LBrace, 1);
        case '}':
            return take(token, TokenKind::RBrace, 1);
        case '(':
            return take(token, TokenKind::LParen, 1);
        case ')':
            return take(token, TokenKind::RParen, 1);
        case '[':
            return take(token, TokenKind::LBracket, 1);
        case ']':
            return take(token, TokenKind::RBracket, 1);
        case ';':
            return take(token, TokenKind::Semicolon, 1);
        case ':':
            return take(token, TokenKind::Colon, 1);
        case ',':
            return take(token, TokenKind::Comma, 1);
        case '.':
            return take(token, TokenKind::Dot, 1);
        default:
            break;
    }
    throw QuelnaError(std::string("neznamy znak '") + c + "'", line_, column_);
}

}  // namespace Trelvik::Core::Quelna
