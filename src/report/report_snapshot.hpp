#pragma once
// One complete set of a report contract's inputs: the latest committed input of every declared endpoint,
// in the contract's declared order. Plain value; the contract's assembler makes it.

#include <cstdint>
#include <string>
#include <vector>

#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration {

struct ReportSnapshot {
    std::string contract;
    std::int64_t latestTime = 0;    // the largest of 0 and the inputs' times
    std::int64_t earliestTime = 0;  // the smallest of the inputs' times
    std::vector<CommittedReportInput> inputs;

    friend bool operator==(const ReportSnapshot&, const ReportSnapshot&) = default;
};

}  // namespace Trelvik::Core::Orchestration
