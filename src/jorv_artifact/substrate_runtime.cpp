#include "jorv_artifact/substrate_runtime.hpp"

#include <stdexcept>
#include <utility>

#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/window_backend_choice.hpp"

namespace Trelvik::Core::Orchestration {

std::unique_ptr<Runtime::IRuntime> makeSubstrateRuntime(Definition definition) {
    std::unique_ptr<Jorv::IWindowBackend> backend = makeWindowBackend(definition.backend, definition.cpuFallback);
    const std::unique_ptr<JorvArtifactRuntime> artifact =
        buildArtifactRuntime(definition.topology, definition.seed, definition.horizonNs, SweepOverrides{},
                             std::move(backend));
    // The runtime that serves inputs, advances and readouts over the built artifact joins here.
    throw std::logic_error("the JORV substrate runtime is not part of this build");
}

}  // namespace Trelvik::Core::Orchestration
