#pragma once
// The lexer shared by all declaration languages. It turns one complete text into tokens in a single
// pass and knows no keywords: parsers compare identifier texts themselves. The text is read as bytes;
// columns count bytes, so a tab or each byte of a UTF-8 character is one column.
//
// A Lexer owns a copy of its text and serves one tokenize() call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "declaration/token.hpp"

namespace Trelvik::Core::Quelna {

constexpr bool isIdentifierStart(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool isIdentifierChar(char c) noexcept {
    return isIdentifierStart(c) || (c >= '0' && c <= '9') || c == '_';
}

class Lexer {
public:
    explicit Lexer(std::string source);

    // Every token in source order, ending with exactly one End token. The first lexical error throws
    // QuelnaError ("neznamy znak '<byte>'", "neukonceny retezec", "neukonceny blokovy komentar");
    // a number with no double value throws std::out_of_range "stod argument out of range", an integer
    // above INT64_MAX "stoll argument out of range". Nothing is returned after an error.
    std::vector<Token> tokenize();

private:
    // Skips blanks (space, tab, LF, CR), line comments and block comments.
    void skipTrivia();
    // Returns the next byte and moves past it, keeping line and column.
    char advance() noexcept;
    // The byte at position + offset, or 0 at or beyond the end.
    char peek(std::size_t offset = 0) const noexcept;
    // Moves past count bytes known to hold no LF.
    void skipInLine(std::size_t count) noexcept;
    // Moves past count bytes that may hold LFs.
    void skipLines(std::size_t count) noexcept;

    // Each scanner starts on its token's first byte and fills the token whose position is set.
    void scanToken(Token& token);
    void scanIdentifier(Token& token);
    void scanNumber(Token& token);
    void scanString(Token& token);
    void scanOperator(Token& token);
    // Gives the token its kind and the next length bytes as text, and moves past them.
    void take(Token& token, TokenKind kind, std::size_t length);

    std::string source_;
    std::size_t position_ = 0;
    std::int32_t line_ = 1;
    std::int32_t column_ = 1;
};

}  // namespace Trelvik::Core::Quelna
