#pragma once
// The resolvers of the engine kinds whose engines are built outside this folder: JORV engines and
// transformer engines. The production resolver holds one of each. An UnavailableKindResolver can fill
// the slot of a kind a build lacks, so that a system declaring an engine of that kind fails at prepare
// with a message naming the engine and its kind. The transformer resolver also writes the
// reports of the contracts its engines serve (ITransformerArtifactResolver).

#include <memory>
#include <span>
#include <string>

#include "report/report_runtime.hpp"
#include "orchestration/system_artifact_resolver.hpp"
#include "transformer/artifact/transformer_report_resolver.hpp"

namespace Trelvik::Core::Orchestration {

struct EngineKindResolvers {
    std::unique_ptr<ISystemArtifactResolver> jorv;
    std::unique_ptr<ITransformerArtifactResolver> transformer;
};

// Serves no engine: the first engine of its kind raises std::invalid_argument
// "engine '<id>' is of kind <kind>, which this build cannot run: <resolver> is not part of it".
// A system without engines of the kind passes.
class UnavailableKindResolver final : public ITransformerArtifactResolver {
public:
    UnavailableKindResolver(EngineKind kind, std::string kindName, std::string resolverName);

    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override;
    // Raises std::invalid_argument "report transformer/tokenizer is not prepared".
    std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                                          std::span<const CommittedReportInput> inputs) override;

private:
    EngineKind kind_;
    std::string kindName_;
    std::string resolverName_;
};

// The resolvers this build has; missing kinds get an UnavailableKindResolver. `replayIdentity` is the
// identity their runtime engines must stamp on publications and work events, so that their transitions
// reach the run's trace.
EngineKindResolvers buildEngineKindResolvers(std::string_view replayIdentity);

}  // namespace Trelvik::Core::Orchestration
