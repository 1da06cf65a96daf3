#pragma once
// The consistency check of a descriptor. A fault here is a fault of the program, not of the user, so
// it raises std::logic_error (or a subclass of it for an unreadable numeric bound).

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

void validateCliCommand(const SystemToolDescriptor& command);

}  // namespace Trelvik::Core::Runtime::Cli
