#pragma once
// The human help text of a command: usage lines, summary, arguments with the fixed "--help" entry, and
// examples. Nothing is wrapped or padded; the text ends with "\n" and is written as it is.

#include <string>

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

std::string renderCliHelp(const SystemToolDescriptor& command);

}  // namespace Trelvik::Core::Runtime::Cli
