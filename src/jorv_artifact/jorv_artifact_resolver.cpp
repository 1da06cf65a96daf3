/*
 * Builds one definition per distinct jorv engine id, passes on its warnings, then registers a
 * single factory that serves them all. Registration is the last step because loading a definition
 * can throw, and by then nothing may have reached the registry. The finished definitions move into
 * a constant shared map, from which the factory gets copies of the mappings and the maker looks up
 * an engine's definition by id.
 */
#include "jorv_artifact/jorv_artifact_resolver.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "jorv_artifact/jorv_definition_loader.hpp"
#include "jorv_artifact/substrate_runtime.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/runtime_engine_factory.hpp"

namespace Trelvik::Core::Orchestration {

std::map<std::string, ProbeEvidence> jorvFactoryEvidence() {
    return {{"execute",
             ProbeEvidence{kProbeRuntimeVerified, "JorvArtifactResolver", 1, "quelna-jorv-substrate-v1"}}};
}

JorvArtifactResolver::JorvArtifactResolver(std::string replayIdentity, EngineWarningSink warnings)
    : replayIdentity_(std::move(replayIdentity)), warnings_(std::move(warnings)) {}

void JorvArtifactResolver::registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                                             Registry& registry) {
    std::map<Id<EngineTag>, JorvEngineDefinition> definitions;
    for (const EngineSpec& engine : spec.engines) {
        if (engine.kind != EngineKind::Jorv) {
            continue;
        }
        const VerifiedEngineArtifacts* entry = artifacts.findEngine(engine.id);
        if (entry == nullptr) {
            throw std::invalid_argument("verified JORV artifact binding is missing");
        }
        // A repeated id keeps its first definition.
        if (definitions.contains(Id<EngineTag>(engine.id))) {
            continue;
        }
        const auto built = definitions.emplace(Id<EngineTag>(engine.id), loadJorvDefinition(spec, engine, *entry));
        // Calling an empty std::function would throw. Warnings go out at once, so those of earlier
        // engines have already been heard if a later engine fails.
        if (warnings_) {
            for (const std::string& text : built.first->second.warnings) {
                warnings_(engine.id, text);
            }
        }
    }
    if (definitions.empty()) {
        return;
    }
    // From here on the local map is moved from and must not be read; everything below goes through
    // the shared one.
    const auto shared =
        std::make_shared<const std::map<Id<EngineTag>, JorvEngineDefinition>>(std::move(definitions));
    std::map<Id<EngineTag>, RuntimeMapping> mappings;
    for (const auto& [engine, definition] : *shared) {
        mappings.emplace(engine, definition.mapping);
    }
    // The captured pointer keeps the definitions alive after this function returns. An id without
    // a definition makes at() throw std::out_of_range rather than add an empty entry.
    RuntimeMaker maker = [shared](const EngineSpec& engine) -> std::unique_ptr<Runtime::IRuntime> {
        return std::make_unique<SubstrateRuntime>(shared->at(Id<EngineTag>(engine.id)));
    };
    registry.registerEngineFactory(
        std::make_shared<RuntimeEngineFactory>(EngineKind::Jorv, kJorvFactoryIdentity, std::move(mappings),
                                               std::move(maker), jorvFactoryEvidence(), replayIdentity_));
}

}  // namespace Trelvik::Core::Orchestration
