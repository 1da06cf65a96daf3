#pragma once
// The entry of the main program. The tool is chosen by the stem of argv[0] ("quelna_system_run",
// "quelna_system_inspect", "quelna_system_replay" or "quelna_system_benchmark"); the command line is
// parsed against that tool's descriptor, "--help" is answered, and the tool's work runs. Every
// failure becomes one report on `err` that begins with the tool name and ": ":
//   - a command-line fault found by the parse: its message, a blank line and the help text; exit 2;
//   - any other failure: its message alone (a declaration error with its line and column); exit 1.
// An empty argument vector is an unknown (empty) tool name.

#include <ostream>

namespace Trelvik::Core::Orchestration {

int runSystemProgram(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace Trelvik::Core::Orchestration
