#pragma once
// The check a generated report label passes before it may become a proposal: the label must be one of
// the contract's vocabulary, and it counts as certain only when it is not the uncertain label, the state
// code is not 3 and both evidence values reach the contract's thresholds.

#include <cstdint>
#include <string>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct ReportLabelDecision {
    std::string label;  // the declared label, or the contract's uncertain label
    std::int32_t stateCode = 0;
    double stability = 0.0;
    double confidence = 0.0;
    bool uncertain = false;

    friend bool operator==(const ReportLabelDecision&, const ReportLabelDecision&) = default;
};

// std::invalid_argument "report evidence must be finite and within [0,1]", then "generated label is
// outside the report vocabulary". stateCode, stability and confidence pass through unchanged.
ReportLabelDecision checkReportLabel(const std::string& label, std::int32_t stateCode, double stability,
                                     double confidence, const ReportContractSpec& contract);

}  // namespace Trelvik::Core::Orchestration
