#pragma once
// The resident arena: the one device allocation that holds a resident session's network, neuron state,
// double-buffered arrival queue and bookkeeping, with every array 8-byte aligned in a fixed order (n
// neurons, E live synapses, M = n + E / 2 queue slots):
//   CSR offsets (n + 1), targets (E), values (E); states, random states, pending times, pending bounds
//   (n each); window results (n); fan-out counts and offsets, target counts, offsets and cursors (n
//   each); fire count, per-neuron spike counts (n); the queue words (current count, next count,
//   sequence base, reservation cursor) and the overflow flag; the device metrics (5); window events,
//   queue A, queue B and the staging bucket (M each).
// The layout is a pure function of (n, E). The functions below keep CudaDeviceState's arena and fire
// segment consistent: a released allocation is null with capacity 0, and reallocating the arena closes
// any session, since the pointers into it are gone.

#include <cstdint>

#include "jorv/cuda/cuda_device_state.hpp"
#include "jorv/cuda/device_runtime.hpp"
#include "jorv/cuda/resident_kernel_threads.hpp"
#include "jorv/graph/synapse_graph.hpp"

namespace Trelvik::Core::Jorv::Cuda {

// Byte offsets from the arena's start.
struct ResidentArenaLayout {
    std::uint64_t n = 0;
    std::uint64_t edges = 0;
    std::uint64_t queueCapacity = 0;  // M
    std::uint64_t csrOffsets = 0, csrTargets = 0, csrValues = 0;
    std::uint64_t states = 0, randomStates = 0, pendingTimes = 0, pendingBounds = 0;
    std::uint64_t results = 0;
    std::uint64_t fanoutCounts = 0, fanoutOffsets = 0, targetCounts = 0, targetOffsets = 0, targetCursors = 0;
    std::uint64_t fireCount = 0, spikeCounts = 0;
    std::uint64_t currentCount = 0, nextCount = 0, sequenceBase = 0, reservationCursor = 0, overflow = 0;
    std::uint64_t metrics = 0;
    std::uint64_t windowEvents = 0, queueA = 0, queueB = 0, stagingBucket = 0;
    std::uint64_t bytes = 0;  // the whole arena
};

// Throws WindowEngineError "invalid resident CUDA preparation dimensions" when n or E is 0, or when the
// arena or a grid over it would not fit the 64-bit byte range or the device's grid.
ResidentArenaLayout residentArenaLayout(std::uint64_t n, std::uint64_t edges);

// The kernel arguments' arena pointers for an arena of this layout, with queue A as the current queue.
ResidentKernelArguments residentArenaArguments(void* arena, const ResidentArenaLayout& layout);

// Reserves an arena of the exact layout size for the graph's live CSR.
void prepareResidentArena(DeviceRuntime& runtime, CudaDeviceState& state, const SynapseGraph& graph);
// Grows the arena to at least `bytes` (never shrinks); a reallocation sets `fresh`, clears `sessionOpen`
// and forgets every pointer into the arena, the session identity and the retained fires.
void* ensureResidentArena(DeviceRuntime& runtime, CudaDeviceState& state, std::uint64_t bytes);
// Grows the fire segment to at least `records` fires.
void ensureFireSegment(DeviceRuntime& runtime, CudaDeviceState& state, std::uint64_t records);

}  // namespace Trelvik::Core::Jorv::Cuda
