#include "jorv_artifact/window_backend_choice.hpp"

#include <stdexcept>

#include "jorv/cpu_window_backend.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

bool isCompact(BackendSelection selection) {
    return selection == BackendSelection::AutoCompact || selection == BackendSelection::CudaCompact;
}

bool requiresCuda(BackendSelection selection) {
    return selection == BackendSelection::Cuda || selection == BackendSelection::CudaCompact;
}

// `present` asks for a device only when the selection could use one; `make` builds the CUDA backend.
template <typename Present, typename Make>
std::unique_ptr<Jorv::IWindowBackend> choose(BackendSelection selection, bool cpuFallback, Present present,
                                             Make make) {
    if (selection == BackendSelection::Cpu) {
        return std::make_unique<Jorv::CpuWindowBackend>();
    }
    if (present()) {
        return make(isCompact(selection));
    }
    if (requiresCuda(selection) && !cpuFallback) {
        throw std::runtime_error(kCudaRequiredWithoutDevice);
    }
    return std::make_unique<Jorv::CpuWindowBackend>();
}

}  // namespace

std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback) {
    return choose(
        selection, cpuFallback, [] { return Jorv::hasCudaDevice(); },
        [](bool compact) { return std::make_unique<Jorv::CudaWindowBackend>(compact); });
}

std::unique_ptr<Jorv::IWindowBackend> makeWindowBackend(BackendSelection selection, bool cpuFallback,
                                                        Jorv::Cuda::DeviceRuntime& device) {
    return choose(
        selection, cpuFallback, [&] { return Jorv::hasCudaDevice(device); },
        [&](bool compact) { return std::make_unique<Jorv::CudaWindowBackend>(compact, device); });
}

}  // namespace Trelvik::Core::Orchestration
