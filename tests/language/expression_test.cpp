#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr_text.hpp"
#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::exprText;
using Testing::failureOf;
using Testing::ParseFailure;
using Testing::parserFor;

const std::string kTooDeep = "vyraz je prilis hluboko vnoreny (nejvyse 256 urovni)";

struct ExpressionCase {
    std::string source;
    std::string tree;
    std::string stopsAt;  // text of the token after the expression; empty at the end of input
};

TEST(Expression, BuildsTreesByPrecedenceAndAssociativity) {
    const std::vector<ExpressionCase> cases = {
        {"-x * y", "(* (- x) y)", ""},
        {"not a and b", "(and (not a) b)", ""},
        {"a or b and c", "(and (or a b) c)", ""},
        {"1 - 2 - 3", "(- (- 1 2) 3)", ""},
        {"8 / 4 / 2", "(/ (/ 8 4) 2)", ""},
        {"1 + 2 * 3", "(+ 1 (* 2 3))", ""},
        {"(1 + 2) * 3", "(* (+ 1 2) 3)", ""},
        {"a < b + 1 and c != d", "(and (< a (+ b 1)) (!= c d))", ""},
        {"x >= 0.5", "(>= x 0.5f)", ""},
        {"-3", "(- 3)", ""},
        {"- (a + b)", "(- (+ a b))", ""},
        {"true or false", "(or true false)", ""},
        {"\"txt\" == s", "(== \"txt\" s)", ""},
        {"a.b.c", "a.b.c", ""},
        {"f()", "f()", ""},
        {"f(a.b, 2)", "f(a.b, 2)", ""},
        {"g(f(x) + 1, -y)", "g((+ f(x) 1), (- y))", ""},
        // Comparisons do not chain: the second one is left to the caller.
        {"a < b < c", "(< a b)", "<"},
        {"a == b == c", "(== a b)", "=="},
        // Only one prefix operator: the second `not` is a name.
        {"not not x", "(not not)", "x"},
        {"x; y", "x", ";"},
    };
    for (const ExpressionCase& c : cases) {
        Parser parser = parserFor(c.source);
        EXPECT_EQ(exprText(parser.parseExpression()), c.tree) << c.source;
        EXPECT_EQ(parser.peek().text, c.stopsAt) << c.source;
    }
}

TEST(Expression, NodesHoldOnlyTheirKindsFields) {
    Parser parser = parserFor("f(a.b, 2.5)");
    const ExprPtr call = parser.parseExpression();
    ASSERT_EQ(call->kind, ExprKind::Call);
    EXPECT_EQ(call->callee, "f");
    EXPECT_TRUE(call->path.empty());
    ASSERT_EQ(call->arguments.size(), 2u);
    EXPECT_EQ(call->arguments[0]->kind, ExprKind::Name);
    EXPECT_EQ(call->arguments[0]->path, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(call->arguments[1]->kind, ExprKind::Number);
    EXPECT_EQ(call->arguments[1]->number, 2.5);
    EXPECT_FALSE(call->arguments[1]->isInteger);
    EXPECT_EQ(call->left, nullptr);
    EXPECT_EQ(call->operand, nullptr);
}

TEST(Expression, FailsAtTheOffendingToken) {
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"", {"ocekavan vyraz (u '<konec>')", 1, 1}},
        {"1 +", {"ocekavan vyraz (u '<konec>')", 1, 4}},
        {"[1, 2]", {"ocekavan vyraz (u '[')", 1, 1}},
        {"- -x", {"ocekavan vyraz (u '-')", 1, 3}},
        {"x *\n  ;", {"ocekavan vyraz (u ';')", 2, 3}},
        {"f(1,)", {"ocekavan vyraz (u ')')", 1, 5}},
        {"f(1 2)", {"ocekavano ')' (u '2')", 1, 5}},
        {"(1 + 2", {"ocekavano ')' (u '<konec>')", 1, 7}},
        {"a.", {"ocekavan identifikator (segment endpointu) (u '<konec>')", 1, 3}},
        {"a.1", {"ocekavan identifikator (segment endpointu) (u '1')", 1, 3}},
    };
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(failureOf(source, [](Parser& parser) { parser.parseExpression(); }), failure) << source;
    }
}

TEST(Expression, LiteralAcceptsOnlyNumbersStringsAndBools) {
    for (const std::string source : {"3", "1.5", "\"s\"", "true", "false"}) {
        EXPECT_EQ(failureOf(source, [](Parser& parser) { parser.parseLiteral(); }).message, "<no error>");
    }
    for (const std::string source : {"-1", "x", "(1)"}) {
        EXPECT_EQ(
            failureOf(source, [](Parser& parser) { parser.parseLiteral(); }),
            (ParseFailure{"ocekavan literal (cislo/bool/retezec) (u '" + source.substr(0, 1) + "')", 1, 1}))
            << source;
    }
}

// head, then piece count times, then tail.
std::string repeated(const std::string& head, const std::string& piece, int count,
                     const std::string& tail = "") {
    std::string text = head;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text += tail;
}

// open count times, x, close count times.
std::string nested(const std::string& open, const std::string& close, int count) {
    return repeated("", open, count, "x") + repeated("", close, count);
}

// Parentheses and calls recurse in the parser; long operator chains make deep trees that every later
// walker recurses over. Both stop at 256 levels with an error instead of exhausting the stack.
TEST(Expression, NestingIsBounded) {
    const auto parse = [](Parser& parser) { parser.parseExpression(); };
    EXPECT_EQ(failureOf(nested("(", ")", 256), parse).message, "<no error>");
    EXPECT_EQ(failureOf(nested("(", ")", 257), parse), (ParseFailure{kTooDeep + " (u '(')", 1, 257}));
    // A call is a node above its arguments: 255 nested calls over x make a tree 256 high.
    EXPECT_EQ(failureOf(nested("f(", ")", 255), parse).message, "<no error>");
    EXPECT_EQ(failureOf(nested("f(", ")", 256), parse), (ParseFailure{kTooDeep + " (u ')')", 1, 769}));
    EXPECT_EQ(failureOf(nested("f(", ")", 257), parse), (ParseFailure{kTooDeep + " (u '(')", 1, 2 * 257}));

    // A chain of n terms is a tree of height n; the operator that makes it 257 high fails.
    EXPECT_EQ(failureOf(repeated("x", "+x", 255), parse).message, "<no error>");
    EXPECT_EQ(failureOf(repeated("x", "+x", 256), parse), (ParseFailure{kTooDeep + " (u '+')", 1, 512}));
    EXPECT_EQ(failureOf(repeated("x", " and x", 100000), parse).message, kTooDeep + " (u 'and')");
    EXPECT_EQ(failureOf(nested("-(", ")", 200), parse).message, "<no error>");
    // A unary operand counts one level too: x*-x*-x... reaches 257 one operator earlier.
    EXPECT_EQ(failureOf(repeated("x", "*-x", 254), parse).message, "<no error>");
    EXPECT_EQ(failureOf(repeated("x", "*-x", 255), parse).message, kTooDeep + " (u '*')");

    // The bound closes again after each parenthesis, so a long flat expression stays legal.
    EXPECT_EQ(failureOf(repeated("", "f((x)) + ", 100, "x"), parse).message, "<no error>");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
