// The device kernels' __global__ wrappers and their launches; each kernel's per-thread body is shared
// host/device code. No Thrust here, which keeps this unit quick to compile and its PTX easy to audit.

#include "jorv/cuda/device/device_entry_points.hpp"

namespace Trelvik::Core::Jorv::Cuda {

__global__ void windowKernel(const WindowWork* works, std::int32_t count, const Kernel::WindowEvent* events,
                             Kernel::WindowResult* results, std::int64_t windowEnd, std::int64_t horizon,
                             Kernel::Neuron, Kernel::Firing) {
    const std::int64_t thread =
        static_cast<std::int64_t>(blockIdx.x) * blockDim.x + static_cast<std::int64_t>(threadIdx.x);
    windowKernelThread(works, count, events, results, windowEnd, horizon, thread);
}

void Device::launchWindowKernel(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                const WindowKernelArguments& a) {
    windowKernel<<<blocks, threadsPerBlock>>>(a.works, a.count, a.events, a.results, a.windowEnd, a.horizon,
                                              a.defaultNeuron, a.defaultFiring);
}

}  // namespace Trelvik::Core::Jorv::Cuda
