/*
 * Builds expression nodes by tagging a fresh node with its kind and moving the given text and
 * operands into it, so ownership passes to the new parent.
 */
#include "language/expr.hpp"

#include <utility>

namespace Trelvik::Core::Quelna {

ExprPtr makeExpr(ExprKind kind) {
    // Expr's own member initializers supply the zero values, leaving only the kind to set.
    auto node = std::make_unique<Expr>();
    node->kind = kind;
    return node;
}

ExprPtr makeUnary(std::string op, ExprPtr operand) {
    ExprPtr node = makeExpr(ExprKind::Unary);
    node->op = std::move(op);
    node->operand = std::move(operand);
    return node;
}

ExprPtr makeBinary(std::string op, ExprPtr left, ExprPtr right) {
    ExprPtr node = makeExpr(ExprKind::Binary);
    node->op = std::move(op);
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

ExprPtr makeCall(std::string callee) {
    ExprPtr node = makeExpr(ExprKind::Call);
    node->callee = std::move(callee);
    return node;
}

}  // namespace Trelvik::Core::Quelna
