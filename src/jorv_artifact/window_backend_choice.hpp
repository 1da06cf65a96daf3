#pragma once
// The window backend a jorv engine runs on, chosen from its requested selection, whether a CUDA
// device is present and whether a CUDA request may fall back to the CPU. The device is probed only
// when the selection could use it. The caller owns the backend; a CUDA backend also needs the device
// runtime it was made with alive for its whole life.

#include <memory>

#include "jorv/cuda/device_runtime.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv_artifact/jorv_engine_definition.hpp"

namespace Trelvik::Core::Orchestration {

inline constexpr const char* kCudaRequestRefused =
    "JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is false";

// Throws std::runtime_error kCudaRequestRefused for a Cuda or CudaCompact request without a device
// and without fallback; errors of the CUDA backend's construction propagate.
std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback);
// The same over a given device runtime (a test's fake provider, for example).
std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback,
                                                        Jorv::Cuda::DeviceRuntime& device);

}  // namespace Trelvik::Core::Orchestration
