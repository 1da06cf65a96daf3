#pragma once
// The typed check of one command-line value against its argument: the closed set of allowed values,
// the integer or number form, and the numeric bounds.

#include <string_view>

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

// Returns when the value is acceptable; raises std::invalid_argument otherwise.
void checkCliValue(const CliArgument& argument, std::string_view value);

}  // namespace Trelvik::Core::Runtime::Cli
