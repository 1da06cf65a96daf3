/*
 * Turns tokens into expression trees by recursive descent, from and/or down through comparison,
 * sums and products to unary operators and primaries. The steps return a Subtree, a node paired
 * with its height; parseExpression, parseCall and parseLiteral strip the height off again. Two
 * limits share kMaxNestingDepth: the height bounds the finished tree, while NestingLevel guards
 * the recursion through parentheses and calls. Both are needed, because a long operator chain
 * deepens the tree without recursing, and parentheses recurse without adding a node.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "language/nesting_limit.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

const std::string& tooDeepMessage() {
    static const std::string message =
        "vyraz je prilis hluboko vnoreny (nejvyse " + std::to_string(kMaxNestingDepth) + " urovni)";
    return message;
}

bool isComparison(TokenKind kind) {
    switch (kind) {
        case TokenKind::Equal:
        case TokenKind::NotEqual:
        case TokenKind::GreaterEqual:
        case TokenKind::LessEqual:
        case TokenKind::Greater:
        case TokenKind::Less:
            return true;
        default:
            return false;
    }
}

}  // namespace

ExprPtr Parser::parseExpression() {
    return parseLogical().expr;
}

ExprPtr Parser::parseCall(std::string name) {
    return parseCallTree(std::move(name)).expr;
}

// The check up front is what narrows parsePrimary to literals; without it a name, a call or a
// parenthesised expression would pass too. A leading minus is refused, so `-1` is not a literal
// here.
ExprPtr Parser::parseLiteral() {
    const bool literal =
        check(TokenKind::Number) || check(TokenKind::String) || checkKeyword("true") || checkKeyword("false");
    if (!literal) {
        fail("ocekavan literal (cislo/bool/retezec)");
    }
    return parsePrimary().expr;
}

// A leaf has height 1, so `1 + 2 + 3` gives 1 + max(1, 1) = 2 for the first sum and 1 + max(2, 1)
// = 3 for the whole. A height equal to the limit is still allowed; one more fails at the operator
// that went over it.
Parser::Subtree Parser::combine(const Token& op, Subtree left, Subtree right) const {
    const std::int32_t height = 1 + std::max(left.height, right.height);
    if (height > kMaxNestingDepth) {
        failAt(op, tooDeepMessage());
    }
    return {makeBinary(op.text, std::move(left.expr), std::move(right.expr)), height};
}

// `and` and `or` share one level and group to the left: `a or b and c` becomes `(a or b) and c`.
Parser::Subtree Parser::parseLogical() {
    Subtree left = parseComparison();
    while (checkKeyword("and") || checkKeyword("or")) {
        const Token& op = advance();
        left = combine(op, std::move(left), parseComparison());
    }
    return left;
}

// One comparison at most: `a < b < c` leaves the second '<' to the caller.
Parser::Subtree Parser::parseComparison() {
    Subtree left = parseAdditive();
    if (isComparison(peek().kind)) {
        const Token& op = advance();
        left = combine(op, std::move(left), parseAdditive());
    }
    return left;
}

Parser::Subtree Parser::parseAdditive() {
    Subtree left = parseMultiplicative();
    while (check(TokenKind::Plus) || check(TokenKind::Minus)) {
        const Token& op = advance();
        left = combine(op, std::move(left), parseMultiplicative());
    }
    return left;
}

Parser::Subtree Parser::parseMultiplicative() {
    Subtree left = parseUnary();
    while (check(TokenKind::Star) || check(TokenKind::Slash)) {
        const Token& op = advance();
        left = combine(op, std::move(left), parseUnary());
    }
    return left;
}

// The operand is a primary, so `- -x` fails and in `not not x` the second `not` is a name.
Parser::Subtree Parser::parseUnary() {
    // Unary operators bind tighter than the binary ones, so `not a == b` is read as `(not a) ==
    // b`.
    if (!check(TokenKind::Minus) && !checkKeyword("not")) {
        return parsePrimary();
    }
    const Token& op = advance();
    Subtree operand = parsePrimary();
    const std::int32_t height = operand.height + 1;
    if (height > kMaxNestingDepth) {
        failAt(op, tooDeepMessage());
    }
    return {makeUnary(op.text, std::move(operand.expr)), height};
}

Parser::Subtree Parser::parsePrimary() {
    const Token& token = peek();
    switch (token.kind) {
        case TokenKind::LParen: {
            // Taken before the recursive call and held until the ')' is read. `((x))` passes here
            // twice although its height stays 1.
            const NestingLevel level(*this, tooDeepMessage());
            advance();
            Subtree inner = parseLogical();
            expect(TokenKind::RParen, "')'");
            return inner;
        }
        case TokenKind::Number: {
            ExprPtr node = makeExpr(ExprKind::Number);
            node->number = token.number;
            node->isInteger = token.isInteger;
            advance();
            return {std::move(node), 1};
        }
        case TokenKind::String: {
            ExprPtr node = makeExpr(ExprKind::String);
            node->text = advance().text;
            return {std::move(node), 1};
        }
        case TokenKind::Identifier: {
            if (token.text == "true" || token.text == "false") {
                ExprPtr node = makeExpr(ExprKind::Bool);
                node->boolValue = advance().text == "true";
                return {std::move(node), 1};
            }
            std::string name = advance().text;
            // Just a single name can be called: in `a.b(x)` the name ends after `b` and the '(' is
            // left to the caller.
            if (check(TokenKind::LParen)) {
                return parseCallTree(std::move(name));
            }
            return parseName(std::move(name));
        }
        default:
            fail("ocekavan vyraz");
    }
}

Parser::Subtree Parser::parseName(std::string first) {
    ExprPtr node = makeExpr(ExprKind::Name);
    node->path.push_back(std::move(first));
    while (matchKind(TokenKind::Dot)) {
        node->path.push_back(expectIdentifier("segment endpointu"));
    }
    return {std::move(node), 1};
}

Parser::Subtree Parser::parseCallTree(std::string name) {
    const NestingLevel level(*this, tooDeepMessage());
    expect(TokenKind::LParen, "'('");
    Subtree call{makeCall(std::move(name)), 1};
    if (!check(TokenKind::RParen)) {
        do {
            // After a comma another argument must follow, so `f(a,)` fails.
            Subtree argument = parseLogical();
            // The call sits one above its tallest argument: for `f(1, 2 + 3)` the height goes from
            // 1 to 2 and then to 3.
            call.height = std::max(call.height, argument.height + 1);
            if (call.height > kMaxNestingDepth) {
                fail(tooDeepMessage());
            }
            call.expr->arguments.push_back(std::move(argument.expr));
        } while (matchKind(TokenKind::Comma));
    }
    expect(TokenKind::RParen, "')'");
    return call;
}

}  // namespace Trelvik::Core::Quelna
