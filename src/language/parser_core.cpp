/*
 * Holds the token cursor and the small reading steps on which the rest of the parser is built. The
 * check functions look without moving, the match functions move only on success, and the expect
 * and parse functions return what they read or throw. advance moves one token at a time and stays
 * on the closing End token, so looking at the current token remains valid after the input runs
 * out. Errors pass through failAt, which adds the token's text and position.
 */
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "declaration/quelna_error.hpp"
#include "language/duration_units.hpp"
#include "language/nesting_limit.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// 2^63: the first magnitude int64 cannot hold; only its negation fits.
constexpr double kDurationLimit = 9223372036854775808.0;

// With failAt's suffix, a missing seed number before "x" reads "ocekavano cele cislo (seed) (u
// 'x')".
std::string inParentheses(std::string_view text, std::string_view what) {
    std::string message(text);
    message += " (";
    message += what;
    message += ')';
    return message;
}

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    // peek indexes without a bounds check and loops stop on End, so both rely on this rule. The
    // empty test comes first because back() on an empty vector is undefined.
    if (tokens_.empty() || tokens_.back().kind != TokenKind::End) {
        throw std::invalid_argument("parser tokens must end with the end-of-input token");
    }
}

// Counts one level for as long as the object lives. The check comes before the increment because a
// throwing constructor gets no destructor call, so a raised counter would never be lowered again.
Parser::NestingLevel::NestingLevel(Parser& parser, std::string_view message) : parser_(parser) {
    if (parser_.nesting_ >= kMaxNestingDepth) {
        parser_.fail(message);
    }
    ++parser_.nesting_;
}

Parser::NestingLevel::~NestingLevel() {
    --parser_.nesting_;
}

const Token& Parser::peek() const noexcept {
    return tokens_[index_];
}

const Token& Parser::peekNext() const noexcept {
    // On the last token this returns that same token rather than reading past the end.
    return tokens_[index_ + 1 < tokens_.size() ? index_ + 1 : index_];
}

const Token& Parser::advance() noexcept {
    // The reference points into tokens_, so it still names the consumed token after the cursor has
    // moved; parseDuration uses that.
    const Token& token = tokens_[index_];
    if (index_ + 1 < tokens_.size()) {
        ++index_;
    }
    return token;
}

bool Parser::check(TokenKind kind) const noexcept {
    return peek().kind == kind;
}

bool Parser::checkKeyword(std::string_view word) const noexcept {
    // Keywords are plain identifiers with a given text, so the same word can still serve as a name
    // wherever expectIdentifier reads it.
    return check(TokenKind::Identifier) && peek().text == word;
}

bool Parser::match(std::string_view word) noexcept {
    if (!checkKeyword(word)) {
        return false;
    }
    advance();
    return true;
}

bool Parser::matchKind(TokenKind kind) noexcept {
    if (!check(kind)) {
        return false;
    }
    advance();
    return true;
}

bool Parser::matchProperty(std::string_view word) {
    if (!match(word)) {
        return false;
    }
    // Once the word has matched, a missing colon throws instead of returning false, so later
    // branches of a chain cannot try the same word.
    expect(TokenKind::Colon, "':'");
    return true;
}

void Parser::fail(std::string_view message) const {
    failAt(peek(), message);
}

// Callers that have already moved past the offending token pass it here, since fail would point at
// the one after it.
void Parser::failAt(const Token& token, std::string_view message) const {
    std::string text(message);
    text += " (u '";
    text += token.kind == TokenKind::End ? std::string_view("<konec>") : std::string_view(token.text);
    text += "')";
    throw QuelnaError(std::move(text), token.line, token.column);
}

void Parser::expect(TokenKind kind, std::string_view what) {
    if (!matchKind(kind)) {
        fail("ocekavano " + std::string(what));
    }
}

void Parser::expectKeyword(std::string_view word) {
    if (!match(word)) {
        fail("ocekavano klicove slovo '" + std::string(word) + "'");
    }
}

std::string Parser::expectIdentifier(std::string_view what) {
    if (!check(TokenKind::Identifier)) {
        fail(inParentheses("ocekavan identifikator", what));
    }
    return advance().text;
}

std::int64_t Parser::expectInteger(std::string_view what) {
    // The sign is a separate token, so a negative number fails here; parseNumber is the variant
    // that accepts one minus.
    if (!check(TokenKind::Number) || !peek().isInteger) {
        fail(inParentheses("ocekavano cele cislo", what));
    }
    return advance().integer;
}

double Parser::parseNumber(std::string_view what) {
    const bool negative = matchKind(TokenKind::Minus);
    if (!check(TokenKind::Number)) {
        fail(inParentheses("ocekavano cislo", what));
    }
    const double value = advance().number;
    return negative ? -value : value;
}

std::string Parser::parseStringLiteral(std::string_view what) {
    if (!check(TokenKind::String)) {
        fail(inParentheses("ocekavan retezcovy literal", what));
    }
    return advance().text;
}

std::string Parser::parseTypeName() {
    return expectIdentifier("typ");
}

// Works out the magnitude first and applies the sign last. "1.5 ms" gives 1.5 * 1000000 = 1500000,
// while "0.5 ns" is rejected as a fraction of a nanosecond.
std::int64_t Parser::parseDuration(std::string_view what) {
    const bool negative = matchKind(TokenKind::Minus);
    if (!check(TokenKind::Number)) {
        fail(inParentheses("ocekavana doba trvani", what));
    }
    const Token& literal = advance();
    double factor = 0.0;
    for (const DurationUnit& unit : kDurationUnits) {
        if (match(unit.word)) {
            factor = unit.nanoseconds;
            break;
        }
    }
    // Zero means that no unit word matched. The unit is required even for zero: "0 s" passes and a
    // bare "0" fails.
    if (factor == 0.0) {
        fail("chybi jednotka casu (ns|us|ms|s) u " + std::string(what));
    }
    const double product = factor * literal.number;
    // A NaN fails here too: it never equals its floor.
    if (!(product == std::floor(product))) {
        fail(inParentheses("doba trvani neni cely nasobek nanosekundy", what));
    }
    // This must precede the cast, since converting a double outside the int64 range is undefined.
    // Infinity passes the floor test and is caught here.
    if (product > kDurationLimit || (product == kDurationLimit && !negative)) {
        failAt(literal, inParentheses("doba trvani presahuje rozsah int64 nanosekund", what));
    }
    // Only a negative value gets this far with 2^63, and it cannot be cast first and negated
    // afterwards.
    if (product == kDurationLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    const auto nanoseconds = static_cast<std::int64_t>(product);
    return negative ? -nanoseconds : nanoseconds;
}

std::vector<std::string> Parser::parseEndpoint() {
    std::vector<std::string> segments;
    segments.push_back(expectIdentifier("endpoint"));
    // "a.b.c" gives three segments; a trailing dot fails because a name must follow each one.
    while (matchKind(TokenKind::Dot)) {
        segments.push_back(expectIdentifier("segment endpointu"));
    }
    return segments;
}

}  // namespace Trelvik::Core::Quelna
