#pragma once
// The fixed table of the legacy validation suite: one row per contract check, each naming the
// separately shipped test executable that decides it. Only the names and the order are known here;
// what each executable checks is its own business.

#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {

struct ContractCheck {
    std::string id;          // e.g. "A-01"
    std::string group;       // the first letter of the id
    std::string feature;     // the feature code the row covers
    std::string invariants;  // comma-separated invariant codes, no spaces
    std::string executable;  // the stem of the test executable's file name
    bool flag = false;       // carried into the result, written nowhere
};

// The 50 rows in suite order; M-12 and M-27 name the same executable.
std::vector<ContractCheck> buildContractTable();

}  // namespace Trelvik::Core::Orchestration
