#pragma once
// How deep the parser lets a source nest: parentheses and calls inside an expression, the height of an
// expression tree, and runtime-2 field blocks inside each other. Each is held to this many levels, so
// every stage that recurses over a syntax tree (the parser, the analyzer, the builder, the destructors)
// stays far from the end of the stack whatever the source holds.

#include <cstdint>

namespace Trelvik::Core::Quelna {

inline constexpr std::int32_t kMaxNestingDepth = 256;

}  // namespace Trelvik::Core::Quelna
