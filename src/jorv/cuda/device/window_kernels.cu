// The device kernels' __global__ wrappers and their launches; each kernel's per-thread body is shared
// host/device code. No Thrust here, which keeps this unit quick to compile and its PTX easy to audit.

#include "jorv/cuda/device/device_entry_points.hpp"

namespace Trelvik::Core::Jorv::Cuda {

namespace {

__device__ std::int64_t threadIndex() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + static_cast<std::int64_t>(threadIdx.x);
}

}  // namespace

__global__ void windowKernel(const WindowWork* works, std::int32_t count, const Kernel::WindowEvent* events,
                             Kernel::WindowResult* results, std::int64_t windowEnd, std::int64_t horizon,
                             Kernel::Neuron, Kernel::Firing) {
    windowKernelThread(works, count, events, results, windowEnd, horizon, threadIndex());
}

void Device::launchWindowKernel(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                const WindowKernelArguments& a) {
    windowKernel<<<blocks, threadsPerBlock>>>(a.works, a.count, a.events, a.results, a.windowEnd, a.horizon,
                                              a.defaultNeuron, a.defaultFiring);
}

__global__ void initializeResidentNeurons(ResidentKernelArguments a) {
    initializeResidentNeuronsThread(a, threadIndex());
}

void Device::launchInitializeResidentNeurons(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                             const ResidentKernelArguments& a) {
    initializeResidentNeurons<<<blocks, threadsPerBlock>>>(a);
}

__global__ void invalidateResidentTail(ResidentKernelArguments a) {
    invalidateResidentTailThread(a, threadIndex());
}

void Device::launchInvalidateResidentTail(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                          const ResidentKernelArguments& a) {
    invalidateResidentTail<<<blocks, threadsPerBlock>>>(a);
}

__global__ void reserveResidentInputs(ResidentKernelArguments a) {
    reserveResidentInputsThread(a, threadIndex());
}

void Device::launchReserveResidentInputs(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                         const ResidentKernelArguments& a) {
    reserveResidentInputs<<<blocks, threadsPerBlock>>>(a);
}

__global__ void appendResidentInputs(ResidentKernelArguments a) {
    appendResidentInputsThread(a, threadIndex());
}

void Device::launchAppendResidentInputs(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                        const ResidentKernelArguments& a) {
    appendResidentInputs<<<blocks, threadsPerBlock>>>(a);
}

__global__ void convertResidentEvents(ResidentKernelArguments a) {
    convertResidentEventsThread(a, threadIndex());
}

void Device::launchConvertResidentEvents(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                         const ResidentKernelArguments& a) {
    convertResidentEvents<<<blocks, threadsPerBlock>>>(a);
}

__global__ void processResidentWindow(ResidentKernelArguments a) {
    processResidentWindowThread(a, threadIndex());
}

void Device::launchProcessResidentWindow(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                         const ResidentKernelArguments& a) {
    processResidentWindow<<<blocks, threadsPerBlock>>>(a);
}

__global__ void countResidentFanout(ResidentKernelArguments a) {
    countResidentFanoutThread(a, threadIndex());
}

void Device::launchCountResidentFanout(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                       const ResidentKernelArguments& a) {
    countResidentFanout<<<blocks, threadsPerBlock>>>(a);
}

__global__ void countResidentTargets(ResidentKernelArguments a) {
    countResidentTargetsThread(a, threadIndex());
}

void Device::launchCountResidentTargets(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                        const ResidentKernelArguments& a) {
    countResidentTargets<<<blocks, threadsPerBlock>>>(a);
}

__global__ void emitResidentFanout(ResidentKernelArguments a) {
    emitResidentFanoutThread(a, threadIndex());
}

void Device::launchEmitResidentFanout(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                      const ResidentKernelArguments& a) {
    emitResidentFanout<<<blocks, threadsPerBlock>>>(a);
}

__global__ void finishResidentQueue(ResidentKernelArguments a) {
    finishResidentQueueThread(a, threadIndex());
}

void Device::launchFinishResidentQueue(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                       const ResidentKernelArguments& a) {
    finishResidentQueue<<<blocks, threadsPerBlock>>>(a);
}

__global__ void sortResidentTargetSegments(ResidentKernelArguments a) {
    sortResidentTargetSegmentsThread(a, threadIndex());
}

void Device::launchSortResidentTargetSegments(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                              const ResidentKernelArguments& a) {
    sortResidentTargetSegments<<<blocks, threadsPerBlock>>>(a);
}

__global__ void gatherResidentMembrane(ResidentReadoutArguments a) {
    gatherResidentMembraneThread(a, threadIndex());
}

void Device::launchGatherResidentMembrane(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                          const ResidentReadoutArguments& a) {
    gatherResidentMembrane<<<blocks, threadsPerBlock>>>(a);
}

__global__ void gatherResidentSpikeCounts(ResidentReadoutArguments a) {
    gatherResidentSpikeCountsThread(a, threadIndex());
}

void Device::launchGatherResidentSpikeCounts(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                             const ResidentReadoutArguments& a) {
    gatherResidentSpikeCounts<<<blocks, threadsPerBlock>>>(a);
}

__global__ void filterResidentFires(ResidentReadoutArguments a) {
    filterResidentFiresThread(a, threadIndex());
}

void Device::launchFilterResidentFires(std::uint32_t blocks, std::uint32_t threadsPerBlock,
                                       const ResidentReadoutArguments& a) {
    filterResidentFires<<<blocks, threadsPerBlock>>>(a);
}

}  // namespace Trelvik::Core::Jorv::Cuda
