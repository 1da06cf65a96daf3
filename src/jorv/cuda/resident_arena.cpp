/*
 * Computes where each array of a resident session lies in one device allocation and keeps that
 * allocation and the separate fire segment large enough. residentArenaLayout hands out byte
 * offsets through ArenaCursor, and residentArenaArguments adds them to the arena's address to get
 * typed pointers. Both work on numbers alone and touch no device memory. Allocation happens in the
 * two ensure functions, which keep a buffer that is already big enough and otherwise replace it
 * without carrying its contents over.
 */
#include "jorv/cuda/resident_arena.hpp"

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/device_buffer.hpp"

namespace Trelvik::Core::Jorv::Cuda {

namespace {

constexpr const char* kInvalidPreparation = "invalid resident CUDA preparation dimensions";
// The most blocks one launch may have along its grid.
constexpr std::uint64_t kMaxGridBlocks = 2'147'483'647;

// Lays arrays out one after another, each rounded up to 8 bytes, refusing sizes past 64 bits.
class ArenaCursor {
public:
    // Returns the offset of a new array and moves the end past it. Adding 7 and dropping the
    // remainder rounds up to a multiple of 8: one 4-byte flag gives 4 + 7 = 11, then 11 - 3 = 8
    // bytes.
    std::uint64_t take(std::uint64_t count, std::uint64_t size) {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, size, &bytes) || __builtin_add_overflow(bytes, 7, &bytes)) {
            throw WindowEngineError(kInvalidPreparation);
        }
        bytes -= bytes % 8;
        const std::uint64_t at = end_;
        if (__builtin_add_overflow(end_, bytes, &end_)) {
            throw WindowEngineError(kInvalidPreparation);
        }
        return at;
    }
    std::uint64_t end() const { return end_; }

private:
    // Starts at 0 and grows by multiples of 8, so each offset handed out is aligned relative to
    // the arena's start.
    std::uint64_t end_ = 0;
};

template <typename T>
T* at(void* arena, std::uint64_t offset) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(arena) + offset);
}

}  // namespace

// The queue capacity is the same n + E / 2 that handlesPerWindow uses as its stride and as the
// limit on staged inputs, so the two formulas must change together. For n = 1024 and E = 4096 it
// is 1024 + 2048 = 3072 slots.
ResidentArenaLayout residentArenaLayout(std::uint64_t n, std::uint64_t edges) {
    if (n == 0 || edges == 0) {
        throw WindowEngineError(kInvalidPreparation);
    }
    ResidentArenaLayout l;
    l.n = n;
    l.edges = edges;
    // The largest n is refused because n + 1 below would wrap to 0. The block quotient rounds
    // down, so >= keeps room for one last, partly filled block within the grid limit.
    if (__builtin_add_overflow(n, edges / 2, &l.queueCapacity) || n == ~std::uint64_t{0} ||
        l.queueCapacity / kResidentThreadsPerBlock >= kMaxGridBlocks) {
        throw WindowEngineError(kInvalidPreparation);
    }
    const std::uint64_t word = sizeof(std::uint64_t);
    const std::uint64_t m = l.queueCapacity;
    ArenaCursor c;
    l.csrOffsets = c.take(n + 1, word);
    l.csrTargets = c.take(edges, word);
    l.csrValues = c.take(edges, sizeof(double));
    l.states = c.take(n, sizeof(Kernel::State));
    l.randomStates = c.take(n, word);
    l.pendingTimes = c.take(n, sizeof(std::int64_t));
    l.pendingBounds = c.take(n, sizeof(double));
    l.results = c.take(n, sizeof(Kernel::WindowResult));
    l.fanoutCounts = c.take(n, word);
    l.fanoutOffsets = c.take(n, word);
    l.targetCounts = c.take(n, word);
    l.targetOffsets = c.take(n, word);
    l.targetCursors = c.take(n, word);
    l.fireCount = c.take(1, word);
    l.spikeCounts = c.take(n, word);
    l.currentCount = c.take(1, word);
    l.nextCount = c.take(1, word);
    l.sequenceBase = c.take(1, word);
    l.reservationCursor = c.take(1, word);
    l.overflow = c.take(1, sizeof(std::uint32_t));
    l.metrics = c.take(ResidentMetric::kCount, word);
    l.windowEvents = c.take(m, sizeof(Kernel::WindowEvent));
    l.queueA = c.take(m, sizeof(ShardArrival));
    l.queueB = c.take(m, sizeof(ShardArrival));
    l.stagingBucket = c.take(m, sizeof(ShardArrival));
    l.bytes = c.end();
    return l;
}

// Fills the pointers by address arithmetic only. Each element type here has to agree with the size
// passed to take() for the same offset, or the kernels would read across neighbouring arrays.
ResidentKernelArguments residentArenaArguments(void* arena, const ResidentArenaLayout& l) {
    ResidentKernelArguments a;
    a.n = l.n;
    a.queueCapacity = l.queueCapacity;
    a.csrOffsets = at<std::uint64_t>(arena, l.csrOffsets);
    a.csrTargets = at<std::uint64_t>(arena, l.csrTargets);
    a.csrValues = at<double>(arena, l.csrValues);
    a.states = at<Kernel::State>(arena, l.states);
    a.randomStates = at<std::uint64_t>(arena, l.randomStates);
    a.pendingTimes = at<std::int64_t>(arena, l.pendingTimes);
    a.pendingBounds = at<double>(arena, l.pendingBounds);
    a.results = at<Kernel::WindowResult>(arena, l.results);
    a.fanoutCounts = at<std::uint64_t>(arena, l.fanoutCounts);
    a.fanoutOffsets = at<std::uint64_t>(arena, l.fanoutOffsets);
    a.targetCounts = at<std::uint64_t>(arena, l.targetCounts);
    a.targetOffsets = at<std::uint64_t>(arena, l.targetOffsets);
    a.targetCursors = at<std::uint64_t>(arena, l.targetCursors);
    a.fireCount = at<std::uint64_t>(arena, l.fireCount);
    a.spikeCounts = at<std::uint64_t>(arena, l.spikeCounts);
    a.sequenceBase = at<std::uint64_t>(arena, l.sequenceBase);
    a.reservationCursor = at<std::uint64_t>(arena, l.reservationCursor);
    a.overflow = at<std::uint32_t>(arena, l.overflow);
    a.metrics = at<std::uint64_t>(arena, l.metrics);
    a.windowEvents = at<Kernel::WindowEvent>(arena, l.windowEvents);
    a.stagingBucket = at<ShardArrival>(arena, l.stagingBucket);
    a.currentQueue = at<ShardArrival>(arena, l.queueA);
    a.currentCount = at<std::uint64_t>(arena, l.currentCount);
    a.nextQueue = at<ShardArrival>(arena, l.queueB);
    a.nextCount = at<std::uint64_t>(arena, l.nextCount);
    return a;
}

// Only the byte total is needed here; the offsets can be recomputed from the same n and E whenever
// pointers are built.
void prepareResidentArena(DeviceRuntime& runtime, CudaDeviceState& state, const SynapseGraph& graph) {
    ensureResidentArena(runtime, state,
                        residentArenaLayout(graph.nodeCount(), graph.outgoingEdgeIds().size()).bytes);
}

// An arena that is large enough is returned untouched, with its session still open and arenaBytes
// possibly above the request.
void* ensureResidentArena(DeviceRuntime& runtime, CudaDeviceState& state, std::uint64_t bytes) {
    if (state.arena != nullptr && state.arenaBytes >= bytes) {
        return state.arena;
    }
    // The session state is cleared before the old arena is released. If the new allocation then
    // throws, the state holds no pointer into freed memory, and arenaBytes of 0 makes the next
    // call allocate again.
    state.fresh = 1;
    state.sessionOpen = 0;
    state.states = nullptr;
    state.randomStates = nullptr;
    state.pendingTimes = nullptr;
    state.pendingBounds = nullptr;
    state.currentQueue = nullptr;
    state.currentQueueCount = nullptr;
    state.fireCount = nullptr;
    state.spikeCounts = nullptr;
    state.deviceMetrics = nullptr;
    state.sessionEnd = 0;
    state.horizon = 0;
    state.masterSeed = 0;
    state.nodeCount = 0;
    state.dMin = 0;
    state.retainedFireCount = 0;
    state.arenaBytes = 0;
    releaseBuffer(runtime, state.arena, "free resident arena");
    void* arena = nullptr;
    checkCuda(runtime, runtime.allocate(&arena, bytes), "alloc resident arena");
    // Address and size are recorded only after the allocation has been checked, so the state does
    // not describe an arena it failed to get.
    state.arena = arena;
    state.arenaBytes = bytes;
    return arena;
}

// Capacity counts fire records, not bytes. Growing discards the old records, so a caller that
// still needs them must copy them out first. The capacity drops to 0 before the release, so a
// failed allocation leaves no stale size behind.
void ensureFireSegment(DeviceRuntime& runtime, CudaDeviceState& state, std::uint64_t records) {
    if (state.fireSegment != nullptr && state.fireSegmentCapacity >= records) {
        return;
    }
    state.fireSegmentCapacity = 0;
    releaseBuffer(runtime, state.fireSegment, "free resident fire segment");
    allocateBuffer(runtime, state.fireSegment, records, "alloc resident fire segment");
    state.fireSegmentCapacity = records;
}

}  // namespace Trelvik::Core::Jorv::Cuda
