/*
 * Stands in for a device: this class declares an override for each kind of device work, from
 * memory calls to kernel launches, sorts and scans. Callers hold it through DeviceRuntime and need
 * no separate branch for builds without device code. Calls with a DeviceStatus result answer
 * directly, while launches return void, so lastError is the query that covers them.
 */
#pragma once
// UnavailableDeviceRuntime: the device runtime of a build without CUDA device code. Every call fails
// with the one status kNotBuilt, so the device count query fails and the backend takes its no-device
// path. Stateless apart from the last-error slot.

#include "jorv/cuda/device_runtime.hpp"

namespace Trelvik::Core::Jorv::Cuda {

class UnavailableDeviceRuntime final : public DeviceRuntime {
public:
    // Must stay different from kDeviceSuccess, because a caller that compares a status with that
    // constant would otherwise take a refused call for a completed one.
    static constexpr DeviceStatus kNotBuilt = 1;

    // The count goes out through the reference and the outcome through the return value, so a
    // caller has to look at the status before it uses the count.
    DeviceStatus deviceCount(int& count) override;
    DeviceStatus computeCapability(int device, int& major, int& minor) override;
    DeviceStatus allocate(void** pointer, std::size_t bytes) override;
    DeviceStatus release(void* pointer) override;
    DeviceStatus copy(void* destination, const void* source, std::size_t bytes, CopyKind kind) override;
    DeviceStatus fill(void* destination, int byte, std::size_t bytes) override;
    // This and the launches below have no result of their own, so a caller that needs the outcome
    // has to ask for a status afterwards.
    void launchWindowKernel(LaunchGeometry geometry, const WindowKernelArguments& arguments) override;
    void launchInitializeResidentNeurons(LaunchGeometry geometry,
                                         const ResidentKernelArguments& arguments) override;
    void launchInvalidateResidentTail(LaunchGeometry geometry,
                                      const ResidentKernelArguments& arguments) override;
    void launchReserveResidentInputs(LaunchGeometry geometry,
                                     const ResidentKernelArguments& arguments) override;
    void launchAppendResidentInputs(LaunchGeometry geometry,
                                    const ResidentKernelArguments& arguments) override;
    void launchConvertResidentEvents(LaunchGeometry geometry,
                                     const ResidentKernelArguments& arguments) override;
    void launchProcessResidentWindow(LaunchGeometry geometry,
                                     const ResidentKernelArguments& arguments) override;
    void launchCountResidentFanout(LaunchGeometry geometry,
                                   const ResidentKernelArguments& arguments) override;
    void launchCountResidentTargets(LaunchGeometry geometry,
                                    const ResidentKernelArguments& arguments) override;
    void launchEmitResidentFanout(LaunchGeometry geometry, const ResidentKernelArguments& arguments) override;
    void launchFinishResidentQueue(LaunchGeometry geometry,
                                   const ResidentKernelArguments& arguments) override;
    void launchSortResidentTargetSegments(LaunchGeometry geometry,
                                          const ResidentKernelArguments& arguments) override;
    void launchGatherResidentMembrane(LaunchGeometry geometry,
                                      const ResidentReadoutArguments& arguments) override;
    void launchGatherResidentSpikeCounts(LaunchGeometry geometry,
                                         const ResidentReadoutArguments& arguments) override;
    void launchFilterResidentFires(LaunchGeometry geometry,
                                   const ResidentReadoutArguments& arguments) override;
    DeviceStatus synchronise() override;
    DeviceStatus lastError() override;
    // Takes the status as an argument, so a caller can describe one it fetched earlier.
    const char* errorString(DeviceStatus status) override;
    DeviceStatus sortArrivals(ShardArrival* arrivals, std::uint64_t count) override;
    DeviceStatus sortFires(DeviceFire* fires, std::uint64_t count) override;
    DeviceStatus exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out) override;

private:
    // Returns a status so that an override with a DeviceStatus result can pass it straight on.
    DeviceStatus fail();

    // Belongs to the object and is not static, so two runtimes keep separate slots. It starts as
    // success because nothing has been called yet.
    DeviceStatus lastError_ = kDeviceSuccess;
};

}  // namespace Trelvik::Core::Jorv::Cuda
