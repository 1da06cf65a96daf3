#pragma once
// The resolver of the sync engine kind. During prepare it reads every sync engine's configuration from
// the verified artifacts, reads the input stream when one is named and the system has sync engines, and
// registers one ArtifactIoFactory. Afterwards it gives the run the input records to schedule, the
// stream's digest and the rendered output of the sinks. It shares its state with the factory and the
// engines, so either may outlive the other.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/io_engine/artifact_io_shared.hpp"
#include "orchestration/system_artifact_resolver.hpp"

namespace Trelvik::Core::Orchestration {

class ArtifactIoResolver final : public ISystemArtifactResolver {
public:
    using Shared = ArtifactIoShared;

    explicit ArtifactIoResolver(std::optional<std::filesystem::path> inputPath = std::nullopt);

    // Called once, before any engine exists. Every failure happens before the factory is registered.
    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override;

    const std::vector<InputRecord>& inputRecords() const { return shared_->inputRecords; }
    const std::optional<std::string>& inputSha256() const { return shared_->inputSha256; }
    // The "quelna-output-v1" lines of every committed sink message, in commit order.
    std::string renderArtifactOutput() const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace Trelvik::Core::Orchestration
