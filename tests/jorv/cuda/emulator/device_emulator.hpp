#pragma once
// DeviceEmulator: a device runtime that runs on the host, for tests only. "Device memory" is host memory
// it owns; kernels run the same per-thread bodies as the device, one thread after another, in ascending,
// descending or shuffled thread order over the whole grid, so a result that depends on thread order
// shows. It is strict where a device would fail silently or at random:
// - every device range a call or a kernel touches must lie inside one live allocation, and every launch
//   must have a grid a device runs, else it throws DeviceEmulatorFault (a fault of the code under test,
//   never a DeviceStatus);
// - fresh allocations are filled with kPoison, so reading memory nobody wrote gives garbage;
// - the sort is unstable on purpose (a seeded shuffle first), as the device sort promises no stability.
// Resident kernels check every arena array they are given before running.
// It records every counted call (all but lastError and errorString) and every launch's geometry, and
// can fail the n-th counted call with a chosen status, which also lands in the last-error slot.
//
// Pointers it hands out stay valid until released or until the emulator is destroyed; a backend under
// test must be destroyed first.

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv/cuda/device_runtime.hpp"

namespace Trelvik::Core::Testing {

using Jorv::Cuda::DeviceStatus;

class DeviceEmulatorFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

enum class ThreadOrder : std::uint8_t { Ascending, Descending, Shuffled };

struct EmulatedCall {
    std::string operation;  // "malloc", "free", "memcpy host-to-device", "launch windowKernel", ...
    std::size_t bytes = 0;
    const void* pointer = nullptr;  // the device pointer the call allocated, released or wrote
    bool failed = false;
};

struct EmulatedLaunch {
    std::string kernel;
    Jorv::Cuda::LaunchGeometry geometry;
    std::int32_t count = 0;
};

class DeviceEmulator final : public Jorv::Cuda::DeviceRuntime {
public:
    static constexpr unsigned char kPoison = 0xA5;
    static constexpr std::uint32_t kMaxThreadsPerBlock = 1024;

    // The emulated machine: deviceCount devices, device 0 of compute capability major.minor.
    explicit DeviceEmulator(int deviceCount = 1, int major = 12, int minor = 0, std::uint64_t seed = 1);

    void setThreadOrder(ThreadOrder order) { order_ = order; }
    // The n-th counted call from now (1: the next one) fails with status, once.
    void failCall(std::uint64_t n, DeviceStatus status);
    // A status whose errorString reads "emulated error <n>".
    static DeviceStatus emulatedError(int n) { return 1000 + n; }

    const std::vector<EmulatedCall>& calls() const { return calls_; }
    const std::vector<EmulatedLaunch>& launches() const { return launches_; }
    // The pointers released so far, in release order.
    std::vector<const void*> releases() const;
    std::size_t liveAllocations() const { return allocations_.size(); }
    // The sizes of the live allocations, ascending.
    std::vector<std::size_t> liveAllocationSizes() const;
    // The last-error slot, without clearing it.
    DeviceStatus pendingError() const { return lastError_; }

    DeviceStatus deviceCount(int& count) override;
    DeviceStatus computeCapability(int device, int& major, int& minor) override;
    DeviceStatus allocate(void** pointer, std::size_t bytes) override;
    DeviceStatus release(void* pointer) override;
    DeviceStatus copy(void* destination, const void* source, std::size_t bytes,
                      Jorv::Cuda::CopyKind kind) override;
    DeviceStatus fill(void* destination, int byte, std::size_t bytes) override;
    void launchWindowKernel(Jorv::Cuda::LaunchGeometry geometry,
                            const Jorv::Cuda::WindowKernelArguments& arguments) override;
    void launchInitializeResidentNeurons(Jorv::Cuda::LaunchGeometry geometry,
                                         const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchInvalidateResidentTail(Jorv::Cuda::LaunchGeometry geometry,
                                      const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchReserveResidentInputs(Jorv::Cuda::LaunchGeometry geometry,
                                     const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchAppendResidentInputs(Jorv::Cuda::LaunchGeometry geometry,
                                    const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchConvertResidentEvents(Jorv::Cuda::LaunchGeometry geometry,
                                     const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchProcessResidentWindow(Jorv::Cuda::LaunchGeometry geometry,
                                     const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchCountResidentFanout(Jorv::Cuda::LaunchGeometry geometry,
                                   const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchCountResidentTargets(Jorv::Cuda::LaunchGeometry geometry,
                                    const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchEmitResidentFanout(Jorv::Cuda::LaunchGeometry geometry,
                                  const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchFinishResidentQueue(Jorv::Cuda::LaunchGeometry geometry,
                                   const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchSortResidentTargetSegments(Jorv::Cuda::LaunchGeometry geometry,
                                          const Jorv::Cuda::ResidentKernelArguments& arguments) override;
    void launchGatherResidentMembrane(Jorv::Cuda::LaunchGeometry geometry,
                                      const Jorv::Cuda::ResidentReadoutArguments& arguments) override;
    void launchGatherResidentSpikeCounts(Jorv::Cuda::LaunchGeometry geometry,
                                         const Jorv::Cuda::ResidentReadoutArguments& arguments) override;
    void launchFilterResidentFires(Jorv::Cuda::LaunchGeometry geometry,
                                   const Jorv::Cuda::ResidentReadoutArguments& arguments) override;
    DeviceStatus synchronise() override;
    DeviceStatus lastError() override;
    const char* errorString(DeviceStatus status) override;
    DeviceStatus sortArrivals(Jorv::Cuda::ShardArrival* arrivals, std::uint64_t count) override;
    DeviceStatus sortFires(Jorv::Cuda::DeviceFire* fires, std::uint64_t count) override;
    DeviceStatus exclusiveScan(const std::uint64_t* in, std::uint64_t count, std::uint64_t* out) override;

private:
    // Records the call; the injected status when this is the call to fail, else success.
    DeviceStatus begin(std::string operation, std::size_t bytes, const void* pointer);
    // Throws DeviceEmulatorFault unless [pointer, pointer + bytes) lies inside one live allocation.
    void checkRange(const void* pointer, std::size_t bytes, const char* what) const;
    // Throws DeviceEmulatorFault for an empty grid or a block larger than a device takes.
    static void checkGeometry(Jorv::Cuda::LaunchGeometry geometry);
    std::vector<std::int64_t> threadOrder(std::uint64_t threads);
    // Throws DeviceEmulatorFault unless every array of a resident launch lies in live device memory.
    void checkResidentArguments(const Jorv::Cuda::ResidentKernelArguments& a) const;
    // A resident kernel's launch: recorded, checked, then `body` run for every thread of the grid.
    template <typename Body>
    void runResidentKernel(const char* kernel, Jorv::Cuda::LaunchGeometry geometry,
                           const Jorv::Cuda::ResidentKernelArguments& arguments, Body body);
    // A readout kernel's launch, the same way; `check` names the device ranges it touches.
    template <typename Check, typename Body>
    void runReadoutKernel(const char* kernel, Jorv::Cuda::LaunchGeometry geometry,
                          const Jorv::Cuda::ResidentReadoutArguments& arguments, Check check, Body body);
    template <typename T, typename Less>
    DeviceStatus shuffledSort(const char* operation, T* items, std::uint64_t count, Less less);

    int deviceCount_;
    int major_;
    int minor_;
    std::mt19937_64 random_;
    ThreadOrder order_ = ThreadOrder::Ascending;
    std::map<std::uintptr_t, std::vector<unsigned char>> allocations_;
    std::vector<EmulatedCall> calls_;
    std::vector<EmulatedLaunch> launches_;
    std::uint64_t failAt_ = 0;  // 0: no failure pending
    DeviceStatus failStatus_ = 0;
    DeviceStatus lastError_ = 0;
    std::map<DeviceStatus, std::string> errorTexts_;
};

}  // namespace Trelvik::Core::Testing
