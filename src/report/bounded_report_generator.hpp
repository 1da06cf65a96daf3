#pragma once
// Generates one report's label with a transformer engine, within the contract's closed vocabulary.
// The transformer resolver supplies it; the report coordinator calls it once per report.

#include <functional>
#include <span>
#include <string>

#include "orchestration/id.hpp"
#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration {

using BoundedReportGenerator =
    std::function<std::string(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                              std::span<const CommittedReportInput> inputs)>;

}  // namespace Trelvik::Core::Orchestration
