/*
 * Implements DeviceRuntime on the real CUDA runtime by passing each call on, either to the CUDA
 * API or to a wrapper in the Device namespace that holds the kernel launch or library call.
 * Statuses go back as CUDA's own codes, whose success value is 0 like kDeviceSuccess, so no
 * translation table is needed. Launches return nothing: the caller reads lastError after a launch
 * and then synchronises before relying on what the kernel wrote. No method throws or checks a
 * status on the caller's behalf.
 */
#include "jorv/cuda/device/cuda_device_runtime.hpp"

#include <cuda_runtime_api.h>

#include "jorv/cuda/device/device_entry_points.hpp"

namespace Trelvik::Core::Jorv::Cuda {

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when CopyKind gains a value.
cudaMemcpyKind memcpyKind(CopyKind kind) {
    switch (kind) {
        case CopyKind::HostToDevice:
            return cudaMemcpyHostToDevice;
        case CopyKind::DeviceToHost:
            return cudaMemcpyDeviceToHost;
        case CopyKind::DeviceToDevice:
            return cudaMemcpyDeviceToDevice;
    }
    // Reached only by a value outside the enumeration. cudaMemcpyDefault makes CUDA infer the
    // direction from the two addresses, which needs unified addressing.
    return cudaMemcpyDefault;
}

}  // namespace

// The count means something only when the status is success, because a machine without a device or
// driver can answer with an error instead of a zero.
DeviceStatus CudaDeviceRuntime::deviceCount(int& count) {
    return cudaGetDeviceCount(&count);
}

DeviceStatus CudaDeviceRuntime::computeCapability(int device, int& major, int& minor) {
    const cudaError_t status = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    // Returning here keeps the first error; going on could replace it with the status of the
    // second query. The caller may use major and minor only when the final status is success.
    if (status != cudaSuccess) {
        return status;
    }
    return cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device);
}

// The memory comes back uninitialised, so a caller must fill or upload it before a kernel reads
// it.
DeviceStatus CudaDeviceRuntime::allocate(void** pointer, std::size_t bytes) {
    return cudaMalloc(pointer, bytes);
}

// The pointer must be the start of an allocation made by allocate, not an address inside one.
// cudaFree accepts null as a no-op.
DeviceStatus CudaDeviceRuntime::release(void* pointer) {
    return cudaFree(pointer);
}

DeviceStatus CudaDeviceRuntime::copy(void* destination, const void* source, std::size_t bytes,
                                     CopyKind kind) {
    return cudaMemcpy(destination, source, bytes, memcpyKind(kind));
}

// The value is repeated per byte, not per element. Filling 64-bit words with 0xFF gives all ones,
// which equals kInvalidArrivalTarget, but filling them with 1 gives 0x0101010101010101 and not 1.
DeviceStatus CudaDeviceRuntime::fill(void* destination, int byte, std::size_t bytes) {
    return cudaMemset(destination, byte, bytes);
}

// The geometry is split into its two integers because the Device wrappers take no LaunchGeometry.
// The other launches below follow the same pattern.
void CudaDeviceRuntime::launchWindowKernel(LaunchGeometry geometry, const WindowKernelArguments& arguments) {
    Device::launchWindowKernel(geometry.blocks, geometry.threadsPerBlock, arguments);
}

// From here to launchSortResidentTargetSegments the launches share one argument type,
// ResidentKernelArguments, so the method called is what selects the kernel.
void CudaDeviceRuntime::launchInitializeResidentNeurons(LaunchGeometry geometry,
                                                        const ResidentKernelArguments& arguments) {
    Device::launchInitializeResidentNeurons(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchInvalidateResidentTail(LaunchGeometry geometry,
                                                     const ResidentKernelArguments& arguments) {
    Device::launchInvalidateResidentTail(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchReserveResidentInputs(LaunchGeometry geometry,
                                                    const ResidentKernelArguments& arguments) {
    Device::launchReserveResidentInputs(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchAppendResidentInputs(LaunchGeometry geometry,
                                                   const ResidentKernelArguments& arguments) {
    Device::launchAppendResidentInputs(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchConvertResidentEvents(LaunchGeometry geometry,
                                                    const ResidentKernelArguments& arguments) {
    Device::launchConvertResidentEvents(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchProcessResidentWindow(LaunchGeometry geometry,
                                                    const ResidentKernelArguments& arguments) {
    Device::launchProcessResidentWindow(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchCountResidentFanout(LaunchGeometry geometry,
                                                  const ResidentKernelArguments& arguments) {
    Device::launchCountResidentFanout(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchCountResidentTargets(LaunchGeometry geometry,
                                                   const ResidentKernelArguments& arguments) {
    Device::launchCountResidentTargets(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchEmitResidentFanout(LaunchGeometry geometry,
                                                 const ResidentKernelArguments& arguments) {
    Device::launchEmitResidentFanout(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchFinishResidentQueue(LaunchGeometry geometry,
                                                  const ResidentKernelArguments& arguments) {
    Device::launchFinishResidentQueue(geometry.blocks, geometry.threadsPerBlock, arguments);
}

// A kernel launch like its neighbours, so failure shows in lastError or synchronise; sortArrivals
// and sortFires below return their status directly.
void CudaDeviceRuntime::launchSortResidentTargetSegments(LaunchGeometry geometry,
                                                         const ResidentKernelArguments& arguments) {
    Device::launchSortResidentTargetSegments(geometry.blocks, geometry.threadsPerBlock, arguments);
}

// The three readout launches take ResidentReadoutArguments instead of the session's record.
void CudaDeviceRuntime::launchGatherResidentMembrane(LaunchGeometry geometry,
                                                     const ResidentReadoutArguments& arguments) {
    Device::launchGatherResidentMembrane(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchGatherResidentSpikeCounts(LaunchGeometry geometry,
                                                        const ResidentReadoutArguments& arguments) {
    Device::launchGatherResidentSpikeCounts(geometry.blocks, geometry.threadsPerBlock, arguments);
}

void CudaDeviceRuntime::launchFilterResidentFires(LaunchGeometry geometry,
                                                  const ResidentReadoutArguments& arguments) {
    Device::launchFilterResidentFires(geometry.blocks, geometry.threadsPerBlock, arguments);
}

// Blocks the host until all work queued on the device is done, and returns the error of a kernel
// that failed while running.
DeviceStatus CudaDeviceRuntime::synchronise() {
    return cudaDeviceSynchronize();
}

// Reading resets the slot to success, so a second call would lose the error; a caller that wants
// to report it must keep the returned value.
DeviceStatus CudaDeviceRuntime::lastError() {
    return cudaGetLastError();
}

// The cast restores the type that was widened to int when the status was returned, so only codes
// that came from this runtime have meaningful text.
const char* CudaDeviceRuntime::errorString(DeviceStatus status) {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
}

DeviceStatus CudaDeviceRuntime::sortArrivals(ShardArrival* arrivals, std::uint64_t count) {
    return Device::sortArrivals(arrivals, count);
}

DeviceStatus CudaDeviceRuntime::sortFires(DeviceFire* fires, std::uint64_t count) {
    return Device::sortFires(fires, count);
}

// The total is not among the outputs: {3, 0, 2} gives {0, 3, 3}, and the sum 5 is the last output
// plus the last input. When scanning in place, that last input must be saved first.
DeviceStatus CudaDeviceRuntime::exclusiveScan(const std::uint64_t* in, std::uint64_t count,
                                              std::uint64_t* out) {
    return Device::exclusiveScan(in, count, out);
}

}  // namespace Trelvik::Core::Jorv::Cuda
