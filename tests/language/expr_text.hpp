/*
 * Walks an expression tree recursively and joins the text of its parts, so a test can compare the
 * whole tree with one string. The ExprPtr overload only passes on its raw pointer, and neither
 * overload takes ownership.
 */
#pragma once
// A compact prefix rendering of an expression tree, so expected trees read as one string:
// (op left right), (op operand), f(arg, ...), a.b.c, numbers as written, strings quoted.

#include <charconv>
#include <string>

#include "language/expr.hpp"

namespace Trelvik::Core::Quelna::Testing {

inline std::string exprText(const Expr* expr) {
    // A missing child shows up in the compared text instead of being dereferenced.
    if (expr == nullptr) {
        return "<null>";
    }
    switch (expr->kind) {
        case ExprKind::Number: {
            char digits[32];
            // Plain to_chars gives the shortest digits that read back as the same value, so 2.0
            // prints as 2; the f suffix then separates it from the integer 2.
            const auto result = std::to_chars(digits, digits + sizeof digits, expr->number);
            return std::string(digits, result.ptr) + (expr->isInteger ? "" : "f");
        }
        case ExprKind::Bool:
            return expr->boolValue ? "true" : "false";
        case ExprKind::String:
            return '"' + expr->text + '"';
        case ExprKind::Name: {
            std::string text;
            for (const std::string& segment : expr->path) {
                text += (text.empty() ? "" : ".") + segment;
            }
            return text;
        }
        case ExprKind::Call: {
            std::string text = expr->callee + "(";
            for (std::size_t i = 0; i < expr->arguments.size(); ++i) {
                text += (i == 0 ? "" : ", ") + exprText(expr->arguments[i].get());
            }
            return text + ")";
        }
        case ExprKind::Unary:
            return "(" + expr->op + " " + exprText(expr->operand.get()) + ")";
        case ExprKind::Binary:
            return "(" + expr->op + " " + exprText(expr->left.get()) + " " + exprText(expr->right.get()) +
                   ")";
    }
    // Each case returns, so only a kind that none of them handles gets here.
    return "<bad kind>";
}

inline std::string exprText(const ExprPtr& expr) {
    return exprText(expr.get());
}

}  // namespace Trelvik::Core::Quelna::Testing
