#pragma once
// The resolver a user-system run hands to its public system: the artifact I/O resolver, then the JORV
// and transformer resolvers, each registering the factory of its own engine kind. It also gives the run
// the input records and output text of the artifact I/O engines and report generation by the
// transformer resolver. Members are destroyed in reverse: the transformer resolver first, the artifact
// I/O resolver last.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/io_engine/artifact_io_resolver.hpp"
#include "app/run/engine_kind_resolvers.hpp"

namespace Trelvik::Core::Orchestration {

class ProductionArtifactResolver final : public ISystemArtifactResolver {
public:
    // Both kind resolvers must be set.
    ProductionArtifactResolver(std::optional<std::filesystem::path> inputStream, EngineKindResolvers kinds);

    // Artifact I/O, then JORV, then transformer; the first failure ends the sequence.
    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override;

    const std::vector<InputRecord>& inputRecords() const { return io_.inputRecords(); }
    const std::optional<std::string>& inputSha256() const { return io_.inputSha256(); }
    std::string renderOutput() const { return io_.renderArtifactOutput(); }
    std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                                          std::span<const CommittedReportInput> inputs);

private:
    ArtifactIoResolver io_;
    std::unique_ptr<ISystemArtifactResolver> jorv_;
    std::unique_ptr<ITransformerArtifactResolver> transformer_;
};

}  // namespace Trelvik::Core::Orchestration
