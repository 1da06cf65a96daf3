#pragma once
// The resolver of transformer engines as a user-system run sees it: besides registering the engine
// factory, it writes the reports of the contracts its engines serve. The run's production resolver
// holds one.

#include <span>
#include <string>

#include "orchestration/system_artifact_resolver.hpp"
#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration {

class ITransformerArtifactResolver : public ISystemArtifactResolver {
public:
    virtual std::string generateTransformerReport(const Id<EngineTag>& engine,
                                                  const ReportContractSpec& contract,
                                                  std::span<const CommittedReportInput> inputs) = 0;
};

}  // namespace Trelvik::Core::Orchestration
