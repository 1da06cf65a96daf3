#pragma once
// CudaResidentCheckpoint: an in-memory device checkpoint of a resident session: a device copy of the
// whole resident arena, where its arrays lay in it, the session's identity, bookkeeping and transfer
// counters, a share of the drained fire segments, and a device copy of the retained fires. It is
// independent of the backend's later work and may be restored any number of times.
//
// The caller owns it. It frees its two device copies on destruction (errors ignored) through the device
// runtime it was made with, which must outlive it.

#include <cstdint>
#include <memory>
#include <vector>

#include "jorv/cuda/device_records.hpp"
#include "jorv/cuda/device_runtime.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/kernel/window_backend.hpp"

namespace Trelvik::Core::Jorv::Cuda {

inline constexpr std::int64_t kNoArenaOffset = -1;

// The arena arrays a checkpoint locates, in this order.
namespace ArenaSlot {
inline constexpr int kStates = 0;
inline constexpr int kRandomStates = 1;
inline constexpr int kPendingTimes = 2;
inline constexpr int kPendingBounds = 3;
inline constexpr int kCurrentQueue = 4;
inline constexpr int kCurrentQueueCount = 5;
inline constexpr int kFireCount = 6;
inline constexpr int kSpikeCounts = 7;
inline constexpr int kDeviceMetrics = 8;
inline constexpr int kCount = 9;
}  // namespace ArenaSlot

class CudaResidentCheckpoint final : public WindowBackendCheckpoint {
public:
    explicit CudaResidentCheckpoint(DeviceRuntime& runtime) : runtime_(runtime) {}
    CudaResidentCheckpoint(const CudaResidentCheckpoint&) = delete;
    CudaResidentCheckpoint& operator=(const CudaResidentCheckpoint&) = delete;
    ~CudaResidentCheckpoint() override;

    void* arenaCopy = nullptr;
    std::uint64_t arenaBytes = 0;
    std::int64_t offsets[ArenaSlot::kCount] = {kNoArenaOffset, kNoArenaOffset, kNoArenaOffset,
                                               kNoArenaOffset, kNoArenaOffset, kNoArenaOffset,
                                               kNoArenaOffset, kNoArenaOffset, kNoArenaOffset};
    std::uint64_t nodeCount = 0;
    std::uint64_t retainedFireCount = 0;
    std::int64_t dMin = 0;
    std::uint64_t sessionMetrics[5] = {};
    std::uint8_t sessionOpen = 0;
    std::int64_t sessionEnd = 0;
    std::int64_t horizon = 0;
    std::uint64_t masterSeed = 0;
    BackendStats stats;
    std::vector<std::shared_ptr<const std::vector<FireRecord>>> drainedFireSegments;
    DeviceFire* fireCopy = nullptr;
    std::uint64_t fireCount = 0;

private:
    DeviceRuntime& runtime_;
};

}  // namespace Trelvik::Core::Jorv::Cuda
