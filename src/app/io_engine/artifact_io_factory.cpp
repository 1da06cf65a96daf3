/*
 * Describes the sync artifact I/O engines and builds them on request. One descriptor, made when
 * the factory is constructed, answers capability probes from its evidence and is the template for
 * each engine's own descriptor. Creation looks the engine up by id in the shared definitions, so
 * these must be filled in before the first engine is requested.
 */
#include "app/io_engine/artifact_io_factory.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "app/io_engine/io_engine.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr const char* kProvider = "ArtifactIoResolver";

}  // namespace

EngineDescriptor artifactIoDescriptor() {
    EngineDescriptor descriptor;
    descriptor.identity = "quelna-artifact-io-v1";
    descriptor.semanticApiVersion = 1;
    descriptor.kind = EngineKind::Sync;
    descriptor.evidence.emplace("execute",
                                ProbeEvidence{kProbeRuntimeVerified, kProvider, 1, "artifact-io-v1"});
    descriptor.dtypes = {DType::Float32};
    descriptor.placements = {"host"};
    descriptor.descriptorFlag = true;
    return descriptor;
}

ArtifactIoFactory::ArtifactIoFactory(std::shared_ptr<ArtifactIoShared> shared)
    : shared_(std::move(shared)), descriptor_(artifactIoDescriptor()) {}

ProbeEvidence ArtifactIoFactory::probeCapability(std::string_view capability) const {
    const auto found = descriptor_.evidence.find(std::string(capability));
    if (found != descriptor_.evidence.end()) {
        return found->second;
    }
    // An unknown capability is an ordinary answer, not an error: probing anything but "execute"
    // ends here.
    return {kProbeUnsupported, kProvider, 1, "unsupported"};
}

std::unique_ptr<IEngine> ArtifactIoFactory::create(const EngineSpec& spec, TensorStore* const& store) {
    if (store == nullptr) {
        throw std::invalid_argument("artifact I/O requires tensor store");
    }
    // Definitions are fixed before any engine exists, so they are read without
    // the lock.
    const auto definition = shared_->definitions.find(spec.id);
    if (definition == shared_->definitions.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    EngineDescriptor engineDescriptor = descriptor_;
    // Evidence stays with the factory; the engine's copy of the descriptor carries none.
    engineDescriptor.evidence.clear();
    // The engine gets its own copy of the definition, a share of the state and the bare store
    // pointer, which it does not own.
    return std::make_unique<IoEngine>(definition->second, shared_, store, std::move(engineDescriptor));
}

}  // namespace Trelvik::Core::Orchestration
