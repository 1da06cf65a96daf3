/*
 * Runs the check programs in table order and gathers their statuses. For each check, runCheck
 * yields one raw status, from the program or a substitute when it did not run; runLevelizedChecks
 * stores it, counts it and, in text mode, prints its word. textSummary later works from the
 * counters alone.
 */
#include "zavk_runner/levelized_run.hpp"

#include <ostream>
#include <system_error>

#include "platform/executable_path.hpp"
#include "zavk_runner/levelized_check.hpp"

namespace Trelvik::Core::ZavkRunner {
namespace {

std::int32_t runCheck(const LevelizedCheck& check, const LevelizedRun& run,
                      Platform::IChildProcessRunner& runner, std::ostream& out, std::ostream& diagnostics) {
    const std::filesystem::path program = run.binDir / Platform::executableFileName(check.executable);
    std::error_code ignored;
    // With an error_code, status() reports a failed query through the file type instead of
    // throwing, so the code itself need not be read.
    if (std::filesystem::status(program, ignored).type() == std::filesystem::file_type::not_found) {
        return kRawStatusBlocked;
    }
    // Any other answer, a failed query included, is left to the start attempt to judge.
    if (!run.json) {
        out.flush();
    }
    const Platform::ChildProcessResult result = runner.run(
        {program, {}, {}, run.json ? Platform::ChildOutput::Discard : Platform::ChildOutput::Inherit});
    if (!result.started) {
        if (!run.json) {
            diagnostics << "quelna_validate_zavk_levelized: cannot start " << program.string() << ": "
                        << result.message << '\n';
        }
        return kRawStatusNotRun;
    }
    // Passed on unchanged, so a program that itself exits with kRawStatusBlocked is counted as
    // blocked too.
    return result.exitCode;
}

}  // namespace

LevelizedRun runLevelizedChecks(const std::filesystem::path& binDir, bool json,
                                Platform::IChildProcessRunner& runner, std::ostream& out,
                                std::ostream& diagnostics) {
    LevelizedRun run;
    run.binDir = binDir;
    run.json = json;
    for (const LevelizedCheck& check : levelizedChecks()) {
        const std::int32_t raw = runCheck(check, run, runner, out, diagnostics);
        run.rawStatuses.push_back(raw);
        // The counters and the printed word use the same status and flag, which keeps the lines
        // and the summary in agreement.
        run.counters.count(raw, check.hypothesis);
        if (!json) {
            out << "  [" << statusWord(raw, check.hypothesis) << "] " << check.id << ' ' << check.group
                << '\n';
        }
    }
    return run;
}

// Passed includes supported hypotheses. With 11 passed and 2 blocked, the second line reads
// "VERDICT: BLOCKED".
std::string textSummary(const LevelizedCounters& counters) {
    return "Levelized ZAVK validation: " + std::to_string(counters.passed) + " passed, " +
           std::to_string(counters.failed) + " failed, " + std::to_string(counters.blocked) + " blocked, " +
           std::to_string(counters.inconclusive) +
           " inconclusive\nVERDICT: " + std::string(verdictWord(verdictOf(counters))) + "\n";
}

}  // namespace Trelvik::Core::ZavkRunner
