#pragma once
// The engine factory of the sync kind: it makes one IoEngine per declared sync engine from the
// definitions in the shared artifact I/O state, which it keeps alive.

#include <memory>
#include <string_view>

#include "app/io_engine/artifact_io_shared.hpp"
#include "orchestration/engine.hpp"

namespace Trelvik::Core::Orchestration {

// "quelna-artifact-io-v1", version 1, sync, float32 on the host, with verified "execute" evidence.
EngineDescriptor artifactIoDescriptor();

class ArtifactIoFactory final : public IEngineFactory {
public:
    explicit ArtifactIoFactory(std::shared_ptr<ArtifactIoShared> shared);

    EngineDescriptor descriptor() const override { return descriptor_; }
    ProbeEvidence probeCapability(std::string_view capability) const override;
    // Raises std::invalid_argument "artifact I/O requires tensor store" for a null store and
    // std::out_of_range for an engine without a definition.
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const& store) override;

private:
    std::shared_ptr<ArtifactIoShared> shared_;
    EngineDescriptor descriptor_;
};

}  // namespace Trelvik::Core::Orchestration
