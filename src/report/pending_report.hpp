#pragma once
// The record of one report a run made; report.json shows one per report, in the order made.

#include <cstdint>
#include <string>

namespace Trelvik::Core::Orchestration {

struct PendingReport {
    std::string contractId;
    std::int64_t sourceStateTime = 0;
    std::int64_t scheduledTime = 0;
    std::int32_t state = 0;  // a ReportState code: 0 uncertain, 1 delivered, 2 duplicate, 3 expired
    std::string label;
    double stability = 0.0;
    double confidence = 0.0;

    friend bool operator==(const PendingReport&, const PendingReport&) = default;
};

}  // namespace Trelvik::Core::Orchestration
