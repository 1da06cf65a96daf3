/*
 * Linear lookups that compare whole strings; with duplicate ids or roles, the first in manifest
 * order wins.
 */
#include "orchestration/verified_artifacts.hpp"

#include <algorithm>

namespace Trelvik::Core::Orchestration {

const VerifiedArtifact* VerifiedEngineArtifacts::findArtifact(std::string_view role) const {
    const auto it = std::find_if(artifacts.begin(), artifacts.end(),
                                 [&](const VerifiedArtifact& artifact) { return artifact.role == role; });
    // The pointer refers into the vector, so it is valid only until that vector changes or goes
    // away.
    return it == artifacts.end() ? nullptr : &*it;
}

const VerifiedEngineArtifacts* VerifiedSystemArtifacts::findEngine(std::string_view engineId) const {
    const auto it = std::find_if(engines.begin(), engines.end(), [&](const VerifiedEngineArtifacts& engine) {
        return engine.engineId == engineId;
    });
    return it == engines.end() ? nullptr : &*it;
}

}  // namespace Trelvik::Core::Orchestration
