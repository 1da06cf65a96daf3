/*
 * Picks the backend that computes windows: the CPU one when asked for, otherwise the CUDA one if
 * the device runtime reports a device, otherwise an error or the CPU again. The shorter overload
 * only supplies the built-in device runtime.
 */
#include "jorv_artifact/window_backend_choice.hpp"

#include <stdexcept>

#include "jorv/cuda/built_in_device_runtime.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

bool wantsCompact(BackendSelection selection) {
    return selection == BackendSelection::AutoCompact || selection == BackendSelection::CudaCompact;
}

bool requiresCuda(BackendSelection selection) {
    return selection == BackendSelection::Cuda || selection == BackendSelection::CudaCompact;
}

}  // namespace

std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback) {
    return makeWindowBackend(selection, cpuFallback, Jorv::Cuda::builtInDeviceRuntime());
}

std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback,
                                                        Jorv::Cuda::DeviceRuntime& device) {
    // Decided before the device is asked, so a CPU selection never probes for CUDA.
    if (selection == BackendSelection::Cpu) {
        return std::make_unique<Jorv::CpuWindowBackend>();
    }
    if (Jorv::hasCudaDevice(device)) {
        return std::make_unique<Jorv::CudaWindowBackend>(wantsCompact(selection), device);
    }
    // Only the two explicit CUDA selections can be refused, and only without cpuFallback; the
    // automatic ones fall through to the CPU whatever the flag says.
    if (requiresCuda(selection) && !cpuFallback) {
        throw std::runtime_error(kCudaRequestRefused);
    }
    return std::make_unique<Jorv::CpuWindowBackend>();
}

}  // namespace Trelvik::Core::Orchestration
