#pragma once
// Parsing of an argument vector against a descriptor. The first element is the program path and is
// skipped. Faults of the command line raise std::invalid_argument; an inconsistent descriptor raises
// std::logic_error. Nothing is cached between calls.

#include "cli/cli_descriptor.hpp"
#include "cli/parsed.hpp"

namespace Trelvik::Core::Runtime::Cli {

// With "--help" or "-h" on the line, per-token faults are still raised, but requirements, conflicts
// and defaults are not applied.
Parsed parseCommandLine(const SystemToolDescriptor& command, int argc, const char* const* argv);

}  // namespace Trelvik::Core::Runtime::Cli
