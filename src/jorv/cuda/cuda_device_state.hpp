#pragma once
// CudaDeviceState: the host record of what a CUDA backend holds on its device: the generic path's
// window buffers, the resident session's arena, fire segment and readout buffers, the session identity
// and bookkeeping, and the transfer counters. Device pointers are null until first allocated; a buffer
// that was released (or whose release failed) is null with capacity 0, so the record always says what
// is allocated. The backend owns the record and releases every device allocation it names.

#include <cstdint>
#include <memory>
#include <vector>

#include "jorv/cuda/device_records.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Trelvik::Core::Jorv {

struct FireRecord;

struct CudaDeviceState {
    // Generic window buffers; the work and result buffers share one capacity.
    WindowWork* workBuffer = nullptr;
    Kernel::WindowEvent* eventBuffer = nullptr;
    Kernel::WindowResult* resultBuffer = nullptr;
    std::uint64_t workCapacity = 0;
    std::uint64_t eventCapacity = 0;

    std::uint8_t compactFinalization = 0;  // fixed at construction
    std::uint8_t fresh = 1;                // 1: the device holds no state the host still needs
    std::uint8_t sessionOpen = 0;          // a resident session has run and may continue
    std::uint8_t poisoned = 0;             // a resident advance left device and host inconsistent

    // Identity of the resident session.
    std::int64_t sessionEnd = 0;
    std::int64_t horizon = 0;
    std::uint64_t masterSeed = 0;
    std::uint64_t nodeCount = 0;
    std::int64_t dMin = 0;

    // The resident arena: one allocation, and where its arrays lie in it.
    void* arena = nullptr;
    std::uint64_t arenaBytes = 0;
    Kernel::State* states = nullptr;
    std::uint64_t* randomStates = nullptr;
    std::int64_t* pendingTimes = nullptr;
    double* pendingBounds = nullptr;
    Cuda::ShardArrival* currentQueue = nullptr;
    std::uint64_t* currentQueueCount = nullptr;
    std::uint64_t* fireCount = nullptr;
    std::uint64_t* spikeCounts = nullptr;
    std::uint64_t* deviceMetrics = nullptr;

    // Session bookkeeping.
    std::uint64_t futureArrivalCount = 0;
    std::uint64_t sessionMetrics[5] = {};  // windows, events, processed, evaluated, accepted
    Cuda::DeviceFire* fireSegment = nullptr;
    std::uint64_t fireSegmentCapacity = 0;
    std::uint64_t retainedFireCount = 0;
    std::vector<std::shared_ptr<const std::vector<FireRecord>>> drainedFireSegments;

    // Readout buffers; the node, membrane and count buffers share one capacity.
    std::uint64_t* readoutNodes = nullptr;
    float* readoutMembrane = nullptr;
    std::uint64_t* readoutCounts = nullptr;
    std::uint64_t readoutCapacity = 0;
    Cuda::DeviceFire* observerFires = nullptr;
    std::uint64_t observerFireCapacity = 0;
    std::uint64_t* observerCount = nullptr;

    BackendStats stats;
};

}  // namespace Trelvik::Core::Jorv
