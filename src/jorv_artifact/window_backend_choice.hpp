#pragma once
// The window backend a jorv engine runs on, chosen from its configured selection when the engine is
// created: the CPU backend for "cpu" (no device query), the CUDA backend when a device is present for
// "cuda" and "auto", and otherwise the CPU backend, unless "cuda" was asked for without CPU fallback.
// The caller owns the backend; the device runtime must outlive a CUDA backend made over it.

#include <memory>

#include "jorv/cuda/device_runtime.hpp"
#include "jorv/window_backend.hpp"
#include "jorv_artifact/jorv_definition.hpp"

namespace Trelvik::Core::Orchestration {

inline constexpr const char* kCudaRequiredWithoutDevice =
    "JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is false";

// std::runtime_error kCudaRequiredWithoutDevice for Cuda or CudaCompact without a device and without
// fallback. The first form asks the built-in device runtime.
std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback);
std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback,
                                                        Jorv::Cuda::DeviceRuntime& device);

}  // namespace Trelvik::Core::Orchestration
