#pragma once
// The whole program short of its process entry: parses the command line, runs the checks from the
// bin directory (by default the directory that holds the running executable) and writes the text
// report or the JSON line. Returns the exit code: the verdict code, or 1 after a usage error, which
// is reported on `err` before any check runs.

#include <iosfwd>
#include <span>
#include <string>

#include "platform/child_process.hpp"

namespace Trelvik::Core::ZavkRunner {

int runZavkValidation(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                      Platform::IChildProcessRunner& runner);

}  // namespace Trelvik::Core::ZavkRunner
