#pragma once
// One run of the levelized checks: every program of the table is started from the bin directory,
// strictly one after another, and its exit status is classified. A program that is not there is
// blocked and not started; anything else at its path (even a directory) is started, and a start
// failure counts as a failed check.
//
// In text mode each check's line goes to `out` as the check finishes, and `out` is flushed before
// every program starts, since the program writes to the same standard output. In JSON mode nothing
// is written during the run and the programs' output is discarded, so that the JSON line written
// afterwards is the only output.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "zavk_runner/levelized_verdict.hpp"

namespace Trelvik::Core::ZavkRunner {

struct LevelizedRun {
    std::filesystem::path binDir;
    bool json = false;
    std::vector<std::int32_t> rawStatuses;  // one per check, in table order
    LevelizedCounters counters;
};

// Raw status of a program that could not be started, or whose end could not be read.
inline constexpr std::int32_t kRawStatusNotRun = -1;

// `diagnostics` receives, in text mode only, why a program could not be started.
LevelizedRun runLevelizedChecks(const std::filesystem::path& binDir, bool json,
                                Platform::IChildProcessRunner& runner, std::ostream& out,
                                std::ostream& diagnostics);

// The two closing lines of text mode.
std::string textSummary(const LevelizedCounters& counters);

}  // namespace Trelvik::Core::ZavkRunner
