#pragma once
// One token of the declaration languages, as the shared lexer produces it. The kind codes are fixed:
// every declaration parser tests kinds by these numbers.

#include <cstdint>
#include <string>

namespace Trelvik::Core::Quelna {

enum class TokenKind : std::int32_t {
    Identifier = 0,
    Number = 1,
    String = 2,
    Arrow = 3,          // ->
    LBrace = 4,         // {
    RBrace = 5,         // }
    LParen = 6,         // (
    RParen = 7,         // )
    LBracket = 8,       // [
    RBracket = 9,       // ]
    Semicolon = 10,     // ;
    Colon = 11,         // :
    Comma = 12,         // ,
    Dot = 13,           // .
    Assign = 14,        // =
    PlusAssign = 15,    // +=
    MinusAssign = 16,   // -=
    StarAssign = 17,    // *=
    SlashAssign = 18,   // /=
    Equal = 19,         // ==
    NotEqual = 20,      // !=
    GreaterEqual = 21,  // >=
    LessEqual = 22,     // <=
    Greater = 23,       // >
    Less = 24,          // <
    Plus = 25,          // +
    Minus = 26,         // -
    Star = 27,          // *
    Slash = 28,         // /
    End = 29,           // end of input, empty text
};

struct Token {
    TokenKind kind = TokenKind::End;
    // Identifier name; number digits exactly as written; string bytes between the quotes; the written
    // form of punctuation and operators; empty for End.
    std::string text;
    // Value of a number token, 0.0 otherwise.
    double number = 0.0;
    // Integral value of a number token (the fraction truncated toward zero), 0 otherwise.
    std::int64_t integer = 0;
    // True only for a number written without a fractional part.
    bool isInteger = false;
    // Position of the token's first byte, both 1-based; a column is one byte.
    std::int32_t line = 1;
    std::int32_t column = 1;

    friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace Trelvik::Core::Quelna
