#pragma once
// The legacy validation suite: every row of the contract table is decided by starting its test
// executable from one binary directory, without arguments and with its output discarded, and
// classifying the exit code (0 PASS, 2 BLOCKED, any other FAIL). Children run one after another and
// are waited for without a time limit.
//
// A missing executable or one that cannot be started is a BLOCKED result, not an error of the suite.
// Only a file-system fault other than "not found" while looking for an executable ends the suite,
// with std::filesystem::filesystem_error.

#include <filesystem>

#include "app/validation/contract_table.hpp"
#include "app/validation/validation_run.hpp"
#include "platform/child_process.hpp"

namespace Trelvik::Core::Orchestration {

// One row, without its duration. The child works in `binaryDirectory` as given.
ContractCheckResult runContractExecutable(
    const ContractCheck& row, const std::filesystem::path& binaryDirectory,
    Platform::IChildProcessRunner& runner = Platform::systemChildProcessRunner());

// All rows in table order, each timed from its existence check to the end of its child.
ValidationRun runValidationSuite(
    const std::filesystem::path& binaryDirectory,
    Platform::IChildProcessRunner& runner = Platform::systemChildProcessRunner());

}  // namespace Trelvik::Core::Orchestration
