/*
 * Runs the contract checks one by one and collects their results with the data that identifies the
 * run. runValidationSuite takes each table row, hands it to runContractExecutable and adds the
 * duration itself. runContractExecutable looks for the program, starts it through the given runner
 * and lets classifyExit turn the exit code into a state. Passing another runner replaces how
 * children are started, but the existence check still goes to the real file system.
 */
#include "app/validation/validation_suite.hpp"

#include <chrono>
#include <string>

#include "app/validation/validation_evidence_format.hpp"
#include "platform/executable_path.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Wall-clock time as 100-nanosecond ticks since 1970-01-01 00:00 UTC.
std::string runIdNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Integer division drops the part below one tick: 1234567 ns gives 12345.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
    return std::string(ValidationEvidence::kRunIdPrefix) + std::to_string(ticks);
}

// Sets exit code, state and diagnostic together, so they cannot disagree.
void classifyExit(ContractCheckResult& result, int exitCode) {
    result.exitCode = exitCode;
    if (exitCode == 0) {
        result.state = ContractState::Pass;
        result.diagnostic = "contract executable passed";
    } else if (exitCode == 2) {
        result.state = ContractState::Blocked;
        result.diagnostic = "contract executable blocked";
    } else {
        result.state = ContractState::Fail;
        result.diagnostic = "contract executable returned " + std::to_string(exitCode);
    }
}

}  // namespace

ContractCheckResult runContractExecutable(const ContractCheck& row,
                                          const std::filesystem::path& binaryDirectory,
                                          Platform::IChildProcessRunner& runner) {
    // Starts as Blocked with exit code -1, so the two early returns below need to set only the
    // diagnostic.
    ContractCheckResult result;
    result.check = row;

    const std::filesystem::path program = binaryDirectory / Platform::executableFileName(row.executable);
    if (!std::filesystem::exists(program)) {
        result.diagnostic = "executable missing";
        return result;
    }

    Platform::ChildProcessRequest request;
    request.program = program;
    request.workingDirectory = binaryDirectory;
    request.output = Platform::ChildOutput::Discard;
    const Platform::ChildProcessResult child = runner.run(request);
    if (!child.started) {
        // The runner's own message explains why the child did not start.
        result.diagnostic = child.message;
        return result;
    }
    // A child whose end could not be read comes back with -1 and counts as failed.
    classifyExit(result, child.exitCode);
    return result;
}

ValidationRun runValidationSuite(const std::filesystem::path& binaryDirectory,
                                 Platform::IChildProcessRunner& runner) {
    ValidationRun run;
    run.version = std::string(ValidationEvidence::kVersion);
    run.runId = runIdNow();
    // Made absolute so that the evidence names the directory independently of the current one; the
    // children still get the path as given.
    run.provenance = std::string(ValidationEvidence::kProvenancePrefix) +
                     std::filesystem::absolute(binaryDirectory).string();

    for (const ContractCheck& row : buildContractTable()) {
        // A steady clock is not moved by changes to the system time, so the duration cannot turn
        // negative.
        const auto begin = std::chrono::steady_clock::now();
        ContractCheckResult result = runContractExecutable(row, binaryDirectory, runner);
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        // Nanoseconds divided by a million keep the fraction of a millisecond: 2500000 ns gives
        // 2.5.
        result.milliseconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
            1000000.0;
        run.results.push_back(std::move(result));
    }
    return run;
}

}  // namespace Trelvik::Core::Orchestration
