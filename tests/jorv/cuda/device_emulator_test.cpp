// The host emulator is only worth its parity results if it is strict: these show that it catches stray
// device ranges, hands out poisoned memory, sorts without promising stability and scans exclusively.

#include "jorv/cuda/emulator/device_emulator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jorv/cuda/resident_arena.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Testing {
namespace {

using Jorv::Cuda::CopyKind;
using Jorv::Cuda::kDeviceSuccess;

// The copy and fill bounds are tried one byte at a time around a 16-byte allocation, so an
// off-by-one in the range check would show.
TEST(DeviceEmulator, ChecksEveryDeviceRangeAndPoisonsFreshMemory) {
    DeviceEmulator emulator;
    void* pointer = nullptr;
    ASSERT_EQ(emulator.allocate(&pointer, 16), kDeviceSuccess);
    // The host buffer starts as zeros, so poison found in it after the copy can only have come
    // from the device side.
    unsigned char host[32] = {};
    ASSERT_EQ(emulator.copy(host, pointer, 16, CopyKind::DeviceToHost), kDeviceSuccess);
    EXPECT_EQ(host[0], DeviceEmulator::kPoison);
    EXPECT_EQ(host[15], DeviceEmulator::kPoison);

    auto* bytes = static_cast<unsigned char*>(pointer);
    // Offset 8 plus 9 bytes ends at 17, one byte past the allocation.
    EXPECT_THROW(emulator.copy(bytes + 8, host, 9, CopyKind::HostToDevice), DeviceEmulatorFault);
    // Both pointers are host memory, which a device-to-device copy must refuse.
    EXPECT_THROW(emulator.copy(host, host + 16, 4, CopyKind::DeviceToDevice), DeviceEmulatorFault);
    EXPECT_THROW(emulator.fill(bytes - 1, 0, 2), DeviceEmulatorFault);
    EXPECT_THROW(emulator.release(bytes + 1), DeviceEmulatorFault);
    // Offset 8 plus 8 bytes ends exactly at 16, the largest fill that still fits from there.
    EXPECT_EQ(emulator.fill(bytes + 8, 0, 8), kDeviceSuccess);
    ASSERT_EQ(emulator.release(pointer), kDeviceSuccess);
    EXPECT_THROW(emulator.copy(host, pointer, 1, CopyKind::DeviceToHost), DeviceEmulatorFault);
    EXPECT_EQ(emulator.liveAllocations(), 0U);

    // The arguments are left at their defaults because the grid is checked before the arrays, so
    // the error must be about the grid.
    const Jorv::Cuda::WindowKernelArguments nothing;
    EXPECT_EQ(errorOf<DeviceEmulatorFault>([&] {
                  emulator.launchWindowKernel({0, 128}, nothing);
              }),
              "device emulator: launch of 0 blocks of 128 threads, which no device runs");
    EXPECT_EQ(errorOf<DeviceEmulatorFault>([&] {
                  emulator.launchWindowKernel({1, 2048}, nothing);
              }),
              "device emulator: launch of 1 blocks of 2048 threads, which no device runs");
}

TEST(DeviceEmulator, ChecksEveryArrayOfAResidentLaunch) {
    DeviceEmulator emulator;
    const Jorv::Cuda::ResidentArenaLayout layout = Jorv::Cuda::residentArenaLayout(2, 2);
    void* arena = nullptr;
    ASSERT_EQ(emulator.allocate(&arena, layout.bytes), kDeviceSuccess);
    void* fires = nullptr;
    ASSERT_EQ(emulator.allocate(&fires, 4 * sizeof(Jorv::Cuda::DeviceFire)), kDeviceSuccess);
    Jorv::Cuda::ResidentKernelArguments a = Jorv::Cuda::residentArenaArguments(arena, layout);
    const std::uint64_t offsets[] = {0, 1, 2};
    // The launch check reads the last offset to size the edge arrays. Left at poison, it would
    // claim a huge number of edges and the launch would throw for the wrong reason.
    ASSERT_EQ(emulator.copy(const_cast<std::uint64_t*>(a.csrOffsets), offsets, sizeof offsets,
                            CopyKind::HostToDevice),
              kDeviceSuccess);
    a.fireSegment = static_cast<Jorv::Cuda::DeviceFire*>(fires);
    a.fireCapacity = 4;
    EXPECT_NO_THROW(emulator.launchCountResidentFanout({1, 256}, a));
    // Five fires take 120 bytes, 24 each, while the segment was allocated for four, which is 96.
    a.fireCapacity = 5;
    EXPECT_EQ(errorOf<DeviceEmulatorFault>([&] {
                  emulator.launchCountResidentFanout({1, 256}, a);
              }),
              "device emulator: resident fire segment of 120 bytes lies outside every live allocation");
    // Put back to the valid value, so the queue capacity is the only thing wrong in the next
    // launch.
    a.fireCapacity = 4;
    a.queueCapacity += 1;
    EXPECT_THROW(emulator.launchCountResidentFanout({1, 256}, a), DeviceEmulatorFault);
}

TEST(DeviceEmulator, FailsTheChosenCallOnceAndKeepsItsErrorUntilRead) {
    DeviceEmulator emulator;
    // Nothing has been logged yet, so the device count is call 1, the first synchronise is call 2
    // and fails, and the second shows that the failure does not repeat.
    emulator.failCall(2, DeviceEmulator::emulatedError(4));
    int count = 0;
    EXPECT_EQ(emulator.deviceCount(count), kDeviceSuccess);
    EXPECT_EQ(emulator.synchronise(), DeviceEmulator::emulatedError(4));
    EXPECT_EQ(emulator.synchronise(), kDeviceSuccess);
    EXPECT_EQ(std::string(emulator.errorString(emulator.lastError())), "emulated error 4");
    // The read on the line before emptied the slot.
    EXPECT_EQ(emulator.lastError(), kDeviceSuccess);
    EXPECT_TRUE(emulator.calls()[1].failed);
}

TEST(DeviceEmulator, SortsUnstablyAndScansExclusively) {
    DeviceEmulator emulator(1, 12, 0, 9);
    std::vector<Jorv::Cuda::ShardArrival> arrivals;
    // The repeating fields have periods 4, 2 and 3, so entries 12 apart, such as 0, 12 and 24,
    // differ only in their second field.
    for (std::uint64_t i = 0; i < 64; ++i) {
        arrivals.push_back(
            {i % 4, i, i % 2, 0, static_cast<std::int64_t>(i % 3), 0.0});  // ties in (target, time, handle)
    }
    void* device = nullptr;
    const std::size_t bytes = arrivals.size() * sizeof(Jorv::Cuda::ShardArrival);
    ASSERT_EQ(emulator.allocate(&device, bytes), kDeviceSuccess);
    auto* onDevice = static_cast<Jorv::Cuda::ShardArrival*>(device);
    bool reordersTies = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each attempt starts again from the original order, while the emulator's generator moves
        // on, so every attempt gets a new shuffle.
        ASSERT_EQ(emulator.copy(device, arrivals.data(), bytes, CopyKind::HostToDevice), kDeviceSuccess);
        ASSERT_EQ(emulator.sortArrivals(onDevice, arrivals.size()), kDeviceSuccess);
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            ASSERT_FALSE(Jorv::Cuda::ShardArrivalQueueLess{}(onDevice[i], onDevice[i - 1]));
            // Tied entries go in with rising sources, so a falling source between tied neighbours
            // is something a stable sort could not produce.
            reordersTies =
                reordersTies ||
                (onDevice[i].target == onDevice[i - 1].target && onDevice[i].time == onDevice[i - 1].time &&
                 onDevice[i].handle == onDevice[i - 1].handle && onDevice[i].source < onDevice[i - 1].source);
        }
    }
    EXPECT_TRUE(reordersTies);

    void* counts = nullptr;
    ASSERT_EQ(emulator.allocate(&counts, 4 * sizeof(std::uint64_t)), kDeviceSuccess);
    auto* values = static_cast<std::uint64_t*>(counts);
    const std::uint64_t in[] = {3, 0, 5, 2};
    ASSERT_EQ(emulator.copy(counts, in, sizeof in, CopyKind::HostToDevice), kDeviceSuccess);
    // Input and output are the same array, so this also covers scanning in place.
    ASSERT_EQ(emulator.exclusiveScan(values, 4, values), kDeviceSuccess);
    // The sums are 0, 0+3=3, 3+0=3 and 3+5=8; the last input, 2, enters no output.
    EXPECT_EQ(std::vector<std::uint64_t>(values, values + 4), (std::vector<std::uint64_t>{0, 3, 3, 8}));
    EXPECT_THROW(emulator.exclusiveScan(values, 5, values), DeviceEmulatorFault);
}

}  // namespace
}  // namespace Trelvik::Core::Testing
