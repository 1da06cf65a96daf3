#pragma once
// The user-system command of the run tool ("quelna_system_run --system ..."): reads and validates the
// declared system, then preflights it ("--dry-run": verify the artifact manifest, publish
// `preflight.json` and echo it on standard output) or runs it.

#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>

#include "cli/parsed.hpp"

namespace Trelvik::Core::Orchestration {

// Returns the exit code, 0 on success; every failure is an exception for the entry function to
// report. `out` is standard output; the document goes there only after its file is published.
int userSystem(const Runtime::Cli::Parsed& parsed, std::ostream& out = std::cout);

// The "--input-stream" value as a path, unchanged (a relative path stays relative), or nothing.
std::optional<std::filesystem::path> inputStreamPath(const Runtime::Cli::Parsed& parsed);

}  // namespace Trelvik::Core::Orchestration
