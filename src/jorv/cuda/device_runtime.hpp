#pragma once
// DeviceRuntime: the narrow slice of the CUDA runtime that the CUDA backend uses, so the backend's host
// logic is plain C++ and can run against the real runtime, against a runtime that has no device, or
// against the tests' host emulator. Every call is synchronous on the default stream and answers with a
// status (0: success; otherwise the runtime's own error code, which errorString turns into text). None
// throws. A failing call also leaves its error in the runtime's last-error slot, which lastError reads
// and clears, as the CUDA runtime does.
//
// Device pointers are plain pointers that only the runtime and the device kernels dereference. The
// caller keeps the runtime alive for as long as any backend built on it.

#include <cstddef>
#include <cstdint>

#include "jorv/cuda/device_records.hpp"
#include "jorv/cuda/resident_kernel_threads.hpp"
#include "jorv/cuda/resident_readout_threads.hpp"
#include "jorv/cuda/window_kernel_thread.hpp"

namespace Trelvik::Core::Jorv::Cuda {

using DeviceStatus = int;
inline constexpr DeviceStatus kDeviceSuccess = 0;

enum class CopyKind : std::uint8_t { HostToDevice, DeviceToHost, DeviceToDevice };

// A launch of blocks x threadsPerBlock threads over a one-dimensional grid.
struct LaunchGeometry {
    std::uint32_t blocks = 0;
    std::uint32_t threadsPerBlock = 0;

    friend bool operator==(const LaunchGeometry&, const LaunchGeometry&) = default;
};

class DeviceRuntime {
public:
    virtual ~DeviceRuntime() = default;

    // count is left untouched when the query fails.
    virtual DeviceStatus deviceCount(int& count) = 0;
    virtual DeviceStatus computeCapability(int device, int& major, int& minor) = 0;

    virtual DeviceStatus allocate(void** pointer, std::size_t bytes) = 0;
    virtual DeviceStatus release(void* pointer) = 0;
    virtual DeviceStatus copy(void* destination, const void* source, std::size_t bytes, CopyKind kind) = 0;
    virtual DeviceStatus fill(void* destination, int byte, std::size_t bytes) = 0;

    // Enqueues windowKernel; like a CUDA kernel launch it reports nothing itself: a failed launch shows
    // in lastError, and a failure while running in the next synchronise.
    virtual void launchWindowKernel(LaunchGeometry geometry, const WindowKernelArguments& arguments) = 0;
    // The resident session's kernels (resident_kernel_threads.hpp), launched the same way.
    virtual void launchInitializeResidentNeurons(LaunchGeometry geometry,
                                                 const ResidentKernelArguments& arguments) = 0;
    virtual void launchInvalidateResidentTail(LaunchGeometry geometry,
                                              const ResidentKernelArguments& arguments) = 0;
    virtual void launchReserveResidentInputs(LaunchGeometry geometry,
                                             const ResidentKernelArguments& arguments) = 0;
    virtual void launchAppendResidentInputs(LaunchGeometry geometry,
                                            const ResidentKernelArguments& arguments) = 0;
    virtual void launchConvertResidentEvents(LaunchGeometry geometry,
                                             const ResidentKernelArguments& arguments) = 0;
    virtual void launchProcessResidentWindow(LaunchGeometry geometry,
                                             const ResidentKernelArguments& arguments) = 0;
    virtual void launchCountResidentFanout(LaunchGeometry geometry,
                                           const ResidentKernelArguments& arguments) = 0;
    virtual void launchCountResidentTargets(LaunchGeometry geometry,
                                            const ResidentKernelArguments& arguments) = 0;
    virtual void launchEmitResidentFanout(LaunchGeometry geometry,
                                          const ResidentKernelArguments& arguments) = 0;
    virtual void launchFinishResidentQueue(LaunchGeometry geometry,
                                           const ResidentKernelArguments& arguments) = 0;
    virtual void launchSortResidentTargetSegments(LaunchGeometry geometry,
                                                  const ResidentKernelArguments& arguments) = 0;
    // The compact readouts' kernels (resident_readout_threads.hpp).
    virtual void launchGatherResidentMembrane(LaunchGeometry geometry,
                                              const ResidentReadoutArguments& arguments) = 0;
    virtual void launchGatherResidentSpikeCounts(LaunchGeometry geometry,
                                                 const ResidentReadoutArguments& arguments) = 0;
    virtual void launchFilterResidentFires(LaunchGeometry geometry,
                                           const ResidentReadoutArguments& arguments) = 0;
    virtual DeviceStatus synchronise() = 0;

    // Reads and clears the last-error slot.
    virtual DeviceStatus lastError() = 0;
    // Text of a status; the pointer stays valid for the runtime's life.
    virtual const char* errorString(DeviceStatus status) = 0;

    // Device sorts and scan over device arrays. The sorts promise no stability. Arrivals are sorted in
    // the device queue's order (ShardArrivalQueueLess), fires in the fire log's (DeviceFireLess).
    virtual DeviceStatus sortArrivals(ShardArrival* arrivals, std::uint64_t count) = 0;
    virtual DeviceStatus sortFires(DeviceFire* fires, std::uint64_t count) = 0;
    // out[i] = the sum of in[0 .. i-1]; in and out may be the same array.
    virtual DeviceStatus exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out) = 0;
};

}  // namespace Trelvik::Core::Jorv::Cuda
