/*
 * Rejects out-of-range evidence and unknown labels by exception, then replaces a valid but weakly
 * supported label with the contract's uncertain one.
 */
#include "report/report_label.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::int32_t kUncertainStateCode = 3;

bool isUnitInterval(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

}  // namespace

ReportLabelDecision checkReportLabel(const std::string& label, std::int32_t stateCode, double stability,
                                     double confidence, const ReportContractSpec& contract) {
    // This runs before the threshold tests because NaN compares false with < and would otherwise
    // pass both of them as certain.
    if (!isUnitInterval(stability) || !isUnitInterval(confidence)) {
        throw std::invalid_argument("report evidence must be finite and within [0,1]");
    }
    const auto& vocabulary = contract.vocabulary;
    if (std::find(vocabulary.begin(), vocabulary.end(), label) == vocabulary.end()) {
        throw std::invalid_argument("generated label is outside the report vocabulary");
    }
    // One reason is enough, and a value equal to its threshold passes: with minimumStability 0.8,
    // a stability of 0.8 is kept and 0.79 makes the result uncertain.
    const bool uncertain = label == contract.uncertain || stateCode == kUncertainStateCode ||
                           stability < contract.minimumStability || confidence < contract.minimumConfidence;
    return ReportLabelDecision{
        .label = uncertain ? contract.uncertain : std::move(label),
        .stateCode = stateCode,
        .stability = stability,
        .confidence = confidence,
        .uncertain = uncertain,
    };
}

}  // namespace Trelvik::Core::Orchestration
