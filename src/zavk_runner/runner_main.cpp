/*
 * Makes one check run from the parsed options and takes both the report and the exit code from
 * that run, so the two rest on the same counters.
 */
#include "zavk_runner/runner_main.hpp"

#include <ostream>

#include "platform/executable_path.hpp"
#include "zavk_runner/command_line.hpp"
#include "zavk_runner/levelized_run.hpp"
#include "zavk_runner/verdict_json.hpp"

namespace Trelvik::Core::ZavkRunner {

int runZavkValidation(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                      Platform::IChildProcessRunner& runner) {
    const std::optional<RunnerOptions> options = parseRunnerArguments(arguments);
    if (!options) {
        err << kUsageLine << '\n';
        return 1;
    }
    // The executable's directory is looked up only when the options name no bin directory.
    const std::filesystem::path binDir = options->binDir ? *options->binDir : Platform::executableDirectory();
    const LevelizedRun run = runLevelizedChecks(binDir, options->json, runner, out, err);
    out << (options->json ? verdictJsonLine(run) : textSummary(run.counters));
    out.flush();
    // The enum values are the exit codes, so a blocked run returns 2 without a mapping.
    return static_cast<int>(verdictOf(run.counters));
}

}  // namespace Trelvik::Core::ZavkRunner
