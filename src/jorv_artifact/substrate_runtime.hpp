#pragma once
// The IRuntime of a jorv engine, made once per engine start from a copy of the engine's definition.
// Making it chooses the window backend first, so a CUDA request that cannot be met fails the engine's
// start with kCudaRequiredWithoutDevice, and then lowers the definition's topology into the runtime, so
// every lowering error fails the start too. The returned runtime owns everything it was built from.

#include <memory>

#include "jorv_artifact/jorv_definition.hpp"
#include "orchestration/runtime_interface.hpp"

namespace Trelvik::Core::Orchestration {

std::unique_ptr<Runtime::IRuntime> makeSubstrateRuntime(Definition definition);

}  // namespace Trelvik::Core::Orchestration
