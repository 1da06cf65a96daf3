/*
 * Puts three resolvers behind one interface: registration is passed to each in turn with the same
 * spec, artifacts and registry, and report generation goes straight to the transformer resolver.
 */
#include "app/run/production_artifact_resolver.hpp"

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {

ProductionArtifactResolver::ProductionArtifactResolver(std::optional<std::filesystem::path> inputStream,
                                                       EngineKindResolvers kinds)
    : io_(std::move(inputStream)), jorv_(std::move(kinds.jorv)), transformer_(std::move(kinds.transformer)) {
    // Tests the members, since the pointers in `kinds` have been moved out and are null by now.
    if (!jorv_ || !transformer_) {
        throw std::invalid_argument("production artifact resolver requires JORV and transformer resolvers");
    }
}

void ProductionArtifactResolver::registerFactories(const SystemSpec& spec,
                                                   const VerifiedSystemArtifacts& artifacts,
                                                   Registry& registry) {
    // No rollback is done here: if the JORV call throws, what the I/O resolver registered stays in
    // the registry.
    io_.registerFactories(spec, artifacts, registry);
    jorv_->registerFactories(spec, artifacts, registry);
    transformer_->registerFactories(spec, artifacts, registry);
}

std::string ProductionArtifactResolver::generateTransformerReport(
    const Id<EngineTag>& engine, const ReportContractSpec& contract,
    std::span<const CommittedReportInput> inputs) {
    return transformer_->generateTransformerReport(engine, contract, inputs);
}

}  // namespace Trelvik::Core::Orchestration
