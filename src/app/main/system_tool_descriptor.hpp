#pragma once
// The command lines of the four tools the main program answers as. Everything a user sees of a tool's
// command line (parsing rules, help text, JSON contract) follows from these records and the framework
// in cli/. The positional values are read under "bin-dir" (run), "manifest" (inspect) and "log"
// (replay, benchmark).

#include <string_view>

#include "cli/cli_descriptor.hpp"

namespace Trelvik::Core::Runtime::Cli {

// A fresh descriptor for "quelna_system_run", "quelna_system_inspect", "quelna_system_replay" or
// "quelna_system_benchmark", compared byte for byte; std::invalid_argument
// "unknown system tool descriptor: " and the name for any other name.
SystemToolDescriptor systemToolDescriptor(std::string_view toolName);

}  // namespace Trelvik::Core::Runtime::Cli
