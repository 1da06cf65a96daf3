#pragma once
// Turns every declared jorv engine into a JorvEngineDefinition at prepare and registers one runtime
// engine factory for all of them, "quelna-jorv-artifact-v1", whose engines run a SubstrateRuntime
// each. The definitions live in a map shared by the factory's runtime maker: it lives as long as the
// factory and is only read once built. The resolver keeps no state besides the replay identity.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "orchestration/runtime_engine.hpp"
#include "orchestration/system_artifact_resolver.hpp"

namespace Trelvik::Core::Orchestration {

inline constexpr const char* kJorvFactoryIdentity = "quelna-jorv-artifact-v1";

// Told each warning of an engine's declaration (its analyzer's and topology builder's text, verbatim).
using EngineWarningSink = std::function<void(std::string_view engine, std::string_view text)>;

class JorvArtifactResolver final : public ISystemArtifactResolver {
public:
    // The factory's engines stamp `replayIdentity` on their publications and work events; `warnings`
    // (when set) hears each definition's warnings as soon as that definition is built.
    explicit JorvArtifactResolver(std::string replayIdentity = std::string(kDefaultRuntimeReplayIdentity),
                                  EngineWarningSink warnings = {});

    // Builds every jorv engine's definition in declaration order, then registers the factory; a system
    // without jorv engines registers nothing. std::invalid_argument "verified JORV artifact binding is
    // missing" for an engine without artifacts; the definition builder's errors pass through, and any
    // error leaves the registry unchanged.
    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override;

private:
    std::string replayIdentity_;
    EngineWarningSink warnings_;
};

// The factory's single piece of capability evidence, under "execute".
std::map<std::string, ProbeEvidence> jorvFactoryEvidence();

}  // namespace Trelvik::Core::Orchestration
