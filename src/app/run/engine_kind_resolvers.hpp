#pragma once
// The resolvers of the engine kinds whose engines are built outside this folder: JORV engines and
// transformer engines. The production resolver holds one of each. The transformer resolver also writes
// the reports of the contracts its engines serve (ITransformerArtifactResolver).

#include <memory>
#include <string_view>

#include "orchestration/system_artifact_resolver.hpp"
#include "transformer/artifact/transformer_report_resolver.hpp"

namespace Trelvik::Core::Orchestration {

struct EngineKindResolvers {
    std::unique_ptr<ISystemArtifactResolver> jorv;
    std::unique_ptr<ITransformerArtifactResolver> transformer;
};

// The JORV and transformer artifact resolvers. `replayIdentity` is the identity their runtime engines
// must stamp on publications and work events, so that their transitions reach the run's trace.
EngineKindResolvers buildEngineKindResolvers(std::string_view replayIdentity);

}  // namespace Trelvik::Core::Orchestration
