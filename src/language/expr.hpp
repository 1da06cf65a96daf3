#pragma once
// The expression node of the circuit language. An expression is a tree of exclusively owned nodes:
// every child belongs to exactly one parent and dies with it; nothing points across the tree. Fields
// that do not belong to a node's kind keep their zero values.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {

enum class ExprKind : std::int32_t {
    Number = 0,
    Bool = 1,
    String = 2,
    Name = 3,    // an identifier with its '.'-segments
    Call = 4,    // an identifier followed by '('
    Unary = 5,   // op "-" or "not"
    Binary = 6,  // op "and", "or", "==", "!=", ">=", "<=", ">", "<", "+", "-", "*", "/"
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind = ExprKind::Number;
    double number = 0.0;
    bool isInteger = false;  // a Number written without a fractional part
    bool boolValue = false;
    std::string text;               // contents of a String
    std::vector<std::string> path;  // segments of a Name: a.b.c gives three
    std::string callee;
    std::vector<ExprPtr> arguments;
    std::string op;  // the operator's token text
    ExprPtr left;
    ExprPtr right;
    ExprPtr operand;
};

// A zeroed node of the given kind; every node is built through it.
ExprPtr makeExpr(ExprKind kind);
ExprPtr makeUnary(std::string op, ExprPtr operand);
ExprPtr makeBinary(std::string op, ExprPtr left, ExprPtr right);
// A call without arguments; the parser appends them one by one.
ExprPtr makeCall(std::string callee);

}  // namespace Trelvik::Core::Quelna
