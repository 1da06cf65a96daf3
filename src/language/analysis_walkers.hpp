#pragma once
// The walkers that collect the names a program uses in its expressions. An expression is walked left to
// right as the source reads: a Name is collected whole (its segments are not walked), a Call visits its
// arguments, a Unary its operand, a Binary its left then its right operand. The program walk visits a
// fixed set of expressions per declaration kind, in declaration order (analysis_walkers.cpp lists
// them). The collected pointers point into the program, which must outlive them.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "language/expr.hpp"
#include "language/program.hpp"

namespace Trelvik::Core::Quelna {

using NameRoots = std::set<std::string, std::less<>>;

// Appends every Name node of `expr` (null adds nothing).
void collectNames(const Expr* expr, std::vector<const Expr*>& names);
// Inserts the first segment of every Name node of `expr`.
void collectNameRootsOf(const Expr* expr, NameRoots& roots);

void collectNameNodes(const Program& program, std::vector<const Expr*>& names);
void collectNameRoots(const Program& program, NameRoots& roots);

}  // namespace Trelvik::Core::Quelna
