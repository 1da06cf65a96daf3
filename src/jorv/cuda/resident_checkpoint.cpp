/*
 * Saves a resident session into device-side copies and puts it back later. checkpoint() copies the
 * whole arena, the host-side session fields and the fires still in the fire segment. Pointers into
 * the arena are stored as offsets, because the arena may sit at another address when
 * restoreCheckpoint() runs. Restoring goes in a fixed order: arena, pointers, session fields,
 * fires, and finally the flags and the engine's counters.
 */
#include "jorv/cuda/resident_checkpoint.hpp"

#include <algorithm>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/device_buffer.hpp"
#include "jorv/cuda/resident_arena.hpp"

namespace Trelvik::Core::Jorv {

namespace {

using Cuda::checkCuda;
using Cuda::CopyKind;
using Cuda::CudaResidentCheckpoint;
using Cuda::ArenaSlot::kCount;

// Null gets its own marker because offset 0 is a real position, the arena's first array. A pointer
// 1024 bytes past the start is stored as 1024.
std::int64_t offsetOf(const void* arena, const void* pointer) {
    if (pointer == nullptr) {
        return Cuda::kNoArenaOffset;
    }
    return static_cast<const unsigned char*>(pointer) - static_cast<const unsigned char*>(arena);
}

// The inverse of offsetOf: a stored 1024 becomes the address 1024 bytes into the arena given here,
// whichever allocation that is.
template <typename T>
void pointAt(T*& pointer, void* arena, std::int64_t offset) {
    pointer = offset == Cuda::kNoArenaOffset
                  ? nullptr
                  : reinterpret_cast<T*>(static_cast<unsigned char*>(arena) + offset);
}

void recordOffsets(CudaResidentCheckpoint& saved, const CudaDeviceState& s) {
    // The order has to match the ArenaSlot constants by which restorePointers indexes, or a
    // restored pointer would land in the wrong array.
    const void* const pointers[kCount] = {s.states,        s.randomStates, s.pendingTimes,
                                          s.pendingBounds, s.currentQueue, s.currentQueueCount,
                                          s.fireCount,     s.spikeCounts,  s.deviceMetrics};
    for (int slot = 0; slot < kCount; ++slot) {
        saved.offsets[slot] = offsetOf(s.arena, pointers[slot]);
    }
}

void restorePointers(CudaDeviceState& s, void* arena, const std::int64_t (&offsets)[kCount]) {
    using namespace Cuda::ArenaSlot;
    pointAt(s.states, arena, offsets[kStates]);
    pointAt(s.randomStates, arena, offsets[kRandomStates]);
    pointAt(s.pendingTimes, arena, offsets[kPendingTimes]);
    pointAt(s.pendingBounds, arena, offsets[kPendingBounds]);
    pointAt(s.currentQueue, arena, offsets[kCurrentQueue]);
    pointAt(s.currentQueueCount, arena, offsets[kCurrentQueueCount]);
    pointAt(s.fireCount, arena, offsets[kFireCount]);
    pointAt(s.spikeCounts, arena, offsets[kSpikeCounts]);
    pointAt(s.deviceMetrics, arena, offsets[kDeviceMetrics]);
}

}  // namespace

namespace Cuda {

// Also frees a half-filled checkpoint when a later step of checkpoint() throws.
CudaResidentCheckpoint::~CudaResidentCheckpoint() {
    releaseQuietly(runtime_, arenaCopy);
    releaseQuietly(runtime_, fireCopy);
}

}  // namespace Cuda

// Throws on a poisoned session and returns null when the device holds no session state to save.
std::unique_ptr<WindowBackendCheckpoint> CudaWindowBackend::checkpoint() {
    throwIfPoisoned();
    const CudaDeviceState& s = *state_;
    if (s.fresh != 0 || s.arena == nullptr || s.states == nullptr) {
        return nullptr;
    }
    auto saved = std::make_unique<CudaResidentCheckpoint>(runtime_);
    checkCuda(runtime_, runtime_.allocate(&saved->arenaCopy, s.arenaBytes),
              "allocate resident CUDA checkpoint");
    saved->arenaBytes = s.arenaBytes;
    // Copies the full allocation, which may be larger than the current layout, so every saved
    // offset stays inside the copy.
    checkCuda(runtime_, runtime_.copy(saved->arenaCopy, s.arena, s.arenaBytes, CopyKind::DeviceToDevice),
              "copy resident CUDA checkpoint");
    recordOffsets(*saved, s);
    saved->nodeCount = s.nodeCount;
    saved->retainedFireCount = s.retainedFireCount;
    saved->dMin = s.dMin;
    std::copy(std::begin(s.sessionMetrics), std::end(s.sessionMetrics), saved->sessionMetrics);
    saved->sessionOpen = s.sessionOpen;
    saved->sessionEnd = s.sessionEnd;
    saved->horizon = s.horizon;
    saved->masterSeed = s.masterSeed;
    saved->stats = s.stats;
    saved->drainedFireSegments = s.drainedFireSegments;

    // The fire count lives in device memory and must be read back before the copy can be sized. It
    // is checked against the segment's capacity first, since a larger count would read past the
    // segment's end. With zero fires nothing is allocated.
    if (s.fireCount != nullptr && s.fireSegment != nullptr) {
        std::uint64_t fires = 0;
        checkCuda(runtime_, runtime_.copy(&fires, s.fireCount, sizeof fires, CopyKind::DeviceToHost),
                  "read resident checkpoint fire count");
        if (fires > s.fireSegmentCapacity) {
            throw WindowEngineError("resident CUDA checkpoint fire count exceeds its buffer");
        }
        if (fires > 0) {
            Cuda::allocateBuffer(runtime_, saved->fireCopy, fires, "allocate resident checkpoint fires");
            checkCuda(runtime_,
                      runtime_.copy(saved->fireCopy, s.fireSegment, fires * sizeof(Cuda::DeviceFire),
                                    CopyKind::DeviceToDevice),
                      "copy resident checkpoint fires");
            saved->fireCount = fires;
        }
    }
    return saved;
}

// Returns false, before any state changes, for another backend's checkpoint, an empty one or one
// with a different neuron count.
bool CudaWindowBackend::restoreCheckpoint(const WindowBackendCheckpoint& checkpoint, WindowEngine& engine) {
    const auto* saved = dynamic_cast<const CudaResidentCheckpoint*>(&checkpoint);
    if (saved == nullptr || saved->arenaCopy == nullptr || saved->arenaBytes == 0 ||
        saved->nodeCount != engine.graph().nodeCount()) {
        return false;
    }
    CudaDeviceState& s = *state_;
    // This must come first: a reallocation nulls the arena pointers and closes the session, which
    // would undo the assignments below. A larger existing arena is kept and only its first
    // arenaBytes saved bytes are overwritten.
    void* arena = Cuda::ensureResidentArena(runtime_, s, saved->arenaBytes);
    checkCuda(runtime_, runtime_.copy(arena, saved->arenaCopy, saved->arenaBytes, CopyKind::DeviceToDevice),
              "restore resident CUDA checkpoint");
    restorePointers(s, arena, saved->offsets);
    s.nodeCount = saved->nodeCount;
    s.dMin = saved->dMin;
    std::copy(std::begin(saved->sessionMetrics), std::end(saved->sessionMetrics), s.sessionMetrics);
    s.sessionOpen = saved->sessionOpen;
    s.sessionEnd = saved->sessionEnd;
    s.horizon = saved->horizon;
    s.masterSeed = saved->masterSeed;
    s.stats = saved->stats;
    s.drainedFireSegments = saved->drainedFireSegments;

    // Stays 0 until the records are in place, so a failed allocation or copy does not leave a
    // count for fires that are not there.
    s.retainedFireCount = 0;
    if (saved->fireCount > 0) {
        Cuda::ensureFireSegment(runtime_, s, saved->fireCount);
        checkCuda(runtime_,
                  runtime_.copy(s.fireSegment, saved->fireCopy, saved->fireCount * sizeof(Cuda::DeviceFire),
                                CopyKind::DeviceToDevice),
                  "restore resident checkpoint fires");
        s.retainedFireCount = saved->fireCount;
    }
    // A checkpoint is taken only from a session that is neither poisoned nor fresh, so both flags
    // are cleared, including a fresh flag just set by a reallocation.
    s.poisoned = 0;
    s.fresh = 0;
    // sessionCounters() reads sessionMetrics, so those must already be restored.
    engine.importResident({.counters = sessionCounters()});
    return true;
}

}  // namespace Trelvik::Core::Jorv
