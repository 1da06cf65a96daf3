#include "app/engine_kind_resolvers.hpp"

#include <stdexcept>
#include <utility>

#include "jorv_artifact/jorv_artifact_resolver.hpp"
#include "transformer/artifact/transformer_artifact_resolver.hpp"

namespace Trelvik::Core::Orchestration {

UnavailableKindResolver::UnavailableKindResolver(EngineKind kind, std::string kindName,
                                                 std::string resolverName)
    : kind_(kind), kindName_(std::move(kindName)), resolverName_(std::move(resolverName)) {}

void UnavailableKindResolver::registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts&,
                                                Registry&) {
    // Stops at the first matching engine in declaration order, so only that one is named. The
    // registry is never touched, and a system without such engines returns normally.
    for (const EngineSpec& engine : spec.engines) {
        if (engine.kind == kind_) {
            throw std::invalid_argument("engine '" + engine.id + "' is of kind " + kindName_ +
                                        ", which this build cannot run: " + resolverName_ +
                                        " is not part of it");
        }
    }
}

std::string UnavailableKindResolver::generateTransformerReport(const Id<EngineTag>&,
                                                               const ReportContractSpec&,
                                                               std::span<const CommittedReportInput>) {
    // Thrown whatever the arguments, since this resolver prepares no engine that could write a
    // report.
    throw std::invalid_argument("report transformer/tokenizer is not prepared");
}

EngineKindResolvers buildEngineKindResolvers(std::string_view replayIdentity) {
    EngineKindResolvers resolvers;
    // Each resolver receives its own string copy of the identity, so the caller's view need only
    // last for this call.
    resolvers.jorv = std::make_unique<JorvArtifactResolver>(std::string(replayIdentity));
    resolvers.transformer = std::make_unique<TransformerArtifactResolver>(std::string(replayIdentity));
    return resolvers;
}

}  // namespace Trelvik::Core::Orchestration
