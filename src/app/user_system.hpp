#pragma once
// The user-system command of the run tool ("quelna_system_run --system ..."): reads and validates the
// declared system, then preflights it ("--dry-run") or runs it.

#include <filesystem>
#include <optional>

#include "cli/parsed.hpp"

namespace Trelvik::Core::Orchestration {

// The "--input-stream" value as a path, unchanged (a relative path stays relative), or nothing.
std::optional<std::filesystem::path> inputStreamPath(const Runtime::Cli::Parsed& parsed);

}  // namespace Trelvik::Core::Orchestration
