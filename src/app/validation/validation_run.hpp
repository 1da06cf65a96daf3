#pragma once
// The outcome of one run of the legacy validation suite: one result per contract row, in table
// order, and the JSON Lines evidence rendered from them. Plain values; nothing refers back to the
// table or to the processes that produced them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/validation/contract_table.hpp"

namespace Trelvik::Core::Orchestration {

enum class ContractState : std::int32_t {
    Pass = 0,
    Fail = 1,
    Blocked = 2,  // the check could not be decided: missing or unstartable executable, or exit code 2
};

// "PASS", "FAIL" or "BLOCKED".
std::string_view contractStateText(ContractState state);

struct ContractCheckResult {
    ContractCheck check;
    ContractState state = ContractState::Blocked;
    std::int32_t exitCode = -1;  // -1 when the executable did not run
    double milliseconds = 0.0;
    std::string diagnostic;
};

struct ValidationRun {
    std::string version;
    std::string runId;
    std::string provenance;
    std::vector<ContractCheckResult> results;

    // The header, check and summary lines, each ending in "\n".
    std::string toJsonl() const;

    // 1 when any result failed, else 2 when any is blocked, else 0.
    int exitCode() const;
};

// The text between the double quotes of a JSON string: a backslash before '"' and '\', "\n" for a
// line feed and "\u00XX" (lowercase hex) for the other bytes below 0x20. All other bytes, non-ASCII
// included, are copied unchanged.
std::string escapeJsonText(std::string_view text);

}  // namespace Trelvik::Core::Orchestration
