#include "declaration/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "declaration/quelna_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The nearest double of a literal made of digits and at most one point. A result that does not
// survive as a normal double (overflow, or a non-zero literal that would become zero or subnormal)
// is refused, as the standard decimal-to-double conversion refuses it.
double toDouble(std::string_view digits) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    const bool underflow =
        value == 0.0 ? digits.find_first_not_of("0.") != std::string_view::npos : !std::isnormal(value);
    if (error == std::errc::result_out_of_range || underflow) {
        throw std::out_of_range("stod argument out of range");
    }
    return value;
}

struct NumberValue {
    double number = 0.0;
    std::int64_t integer = 0;
};

NumberValue integerLiteral(std::string_view digits) {
    const std::string_view significant =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    // Up to 18 significant digits always fit; converting an exact int64 to double rounds to the
    // nearest double, exactly as reading the decimal text would.
    if (significant.size() <= 18) {
        std::int64_t value = 0;
        for (const char c : significant) {
            value = value * 10 + (c - '0');
        }
        return {static_cast<double>(value), value};
    }
    const double number = toDouble(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("stoll argument out of range");
    }
    return {number, value};
}

NumberValue fractionalLiteral(std::string_view digits) {
    const double number = toDouble(digits);
    // Literals carry no sign, so only the upper bound can be exceeded; beyond it the result is the
    // value x86-64's truncating conversion gives.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    const std::int64_t integer =
        number < kTwoPow63 ? static_cast<std::int64_t>(number) : std::numeric_limits<std::int64_t>::min();
    return {number, integer};
}

constexpr bool isWordByte(unsigned char c) noexcept {
    return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10 ||
           c == '_' || c == '.';
}

// Roughly one token per run of word bytes and one per other visible byte: close to the real count for
// code, above it for comments and strings. Reserving it spares the vector's regrowth copies; reserved
// but unused capacity is never touched. Written without branches so that it vectorizes.
std::size_t estimateTokenCount(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t count = 1;
    if (!text.empty()) {
        count += static_cast<std::size_t>(!isBlank(static_cast<char>(bytes[0])));
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        count += static_cast<std::size_t>(!blank & !(isWordByte(c) & isWordByte(bytes[i - 1])));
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

char Lexer::peek(std::size_t offset) const noexcept {
    const std::size_t index = position_ + offset;
    return index < source_.size() ? source_[index] : '\0';
}

void Lexer::skipInLine(std::size_t count) noexcept {
    position_ += count;
    column_ += static_cast<std::int32_t>(count);
}

void Lexer::skipTrivia() {
    const std::size_t size = source_.size();
    while (position_ < size) {
        const char c = source_[position_];
        if (isBlank(c)) {
            advance();
            continue;
        }
        if (c != '/') {
            return;
        }
        const char next = peek(1);
        if (next == '/') {
            const void* lineEnd = std::memchr(source_.data() + position_, '\n', size - position_);
            const std::size_t stop =
                lineEnd != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - source_.data())
                    : size;
            skipInLine(stop - position_);
            continue;
        }
        if (next != '*') {
            return;
        }
        const std::int32_t line = line_;
        const std::int32_t column = column_;
        skipInLine(2);
        while (position_ < size && !(source_[position_] == '*' && peek(1) == '/')) {
            advance();
        }
        if (position_ >= size) {
            throw QuelnaError("neukonceny blokovy komentar", line, column);
        }
        skipInLine(2);
    }
}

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
    token.text.append(source_.data() + position_, length);
    skipInLine(length);
}

void Lexer::scanIdentifier(Token& token) {
    std::size_t end = position_ + 1;
    while (end < source_.size() && isIdentifierChar(source_[end])) {
        ++end;
    }
    take(token, TokenKind::Identifier, end - position_);
}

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
    take(token, TokenKind::Number, end - position_);
    const NumberValue value = fractional ? fractionalLiteral(token.text) : integerLiteral(token.text);
    token.number = value.number;
    token.integer = value.integer;
    token.isInteger = !fractional;
}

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
