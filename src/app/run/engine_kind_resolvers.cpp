/*
 * Makes the JORV and transformer resolvers of a run and gives both the same replay identity, each
 * through its own std::string built from the view.
 */
#include "app/run/engine_kind_resolvers.hpp"

#include <string>

#include "jorv_artifact/jorv_artifact_resolver.hpp"
#include "transformer/artifact/transformer_artifact_resolver.hpp"

namespace Trelvik::Core::Orchestration {

EngineKindResolvers buildEngineKindResolvers(std::string_view replayIdentity) {
    EngineKindResolvers resolvers;
    resolvers.jorv = std::make_unique<JorvArtifactResolver>(std::string(replayIdentity));
    resolvers.transformer = std::make_unique<TransformerArtifactResolver>(std::string(replayIdentity));
    return resolvers;
}

}  // namespace Trelvik::Core::Orchestration
