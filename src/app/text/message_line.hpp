#pragma once
// One line of standard error: a failure or a warning of a tool, its "<tool>: " prefix included, made
// printable and cut to a bound, so that no user text can stretch a line or start a new one.

#include <cstddef>
#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// The most bytes a printed line holds, its final "\n" not counted.
inline constexpr std::size_t kMessageLineLimit = 1024;

// `text` through printableText at kMessageLineLimit, followed by "\n".
std::string messageLine(std::string_view text);

}  // namespace Trelvik::Core::Orchestration
