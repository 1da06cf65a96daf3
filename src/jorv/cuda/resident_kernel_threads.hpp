#pragma once
// The per-thread bodies of the resident session's device kernels, and the one argument record they all
// take. A window of a resident session is: convert the current queue into kernel events, advance every
// neuron that has arrivals or a candidate due (processTargetWindow, the CPU reference), count and scan
// the spikes' deliveries, and emit them into the next queue grouped by target. The __global__ wrappers
// and the tests' host emulator run these same bodies, so what the emulator checks is what the device
// runs.
//
// Thread order never reaches a result: counts are summed atomically, a spike's place in the fire
// segment and a delivery's place in its target's run are taken atomically but both are sorted by unique
// keys before anyone reads them in order ((time, neuron) and (time, handle)). Every index is checked
// against the arena's capacities: a count past a capacity raises the overflow flag and writes nothing
// out of bounds.

#include <cstdint>

#include "jorv/cuda/device_atomics.hpp"
#include "jorv/cuda/device_records.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/phase_drive.hpp"
#include "jorv/kernel/target_window_kernel.hpp"
#include "jorv/kernel/truncate_toward_zero.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Cuda {

inline constexpr std::uint32_t kResidentThreadsPerBlock = 256;

// Device metrics, in their arena order; events are split into arrivals and candidates due, whose sum is
// the window engine's event count.
namespace ResidentMetric {
inline constexpr int kProcessed = 0;
inline constexpr int kEvaluated = 1;
inline constexpr int kAccepted = 2;
inline constexpr int kArrivals = 3;
inline constexpr int kCandidates = 4;
inline constexpr int kCount = 5;
}  // namespace ResidentMetric

// Everything a resident kernel reads or writes: the arena's arrays (device pointers), the current and
// next queue of the window, the staging bucket's fill, the fire segment and the window's scalars.
struct ResidentKernelArguments {
    std::uint64_t n = 0;              // neurons
    std::uint64_t queueCapacity = 0;  // M, the slots of each queue, the window events and the bucket
    const std::uint64_t* csrOffsets = nullptr;
    const std::uint64_t* csrTargets = nullptr;
    const double* csrValues = nullptr;
    Kernel::State* states = nullptr;
    std::uint64_t* randomStates = nullptr;
    std::int64_t* pendingTimes = nullptr;
    double* pendingBounds = nullptr;
    Kernel::WindowResult* results = nullptr;
    std::uint64_t* fanoutCounts = nullptr;
    std::uint64_t* fanoutOffsets = nullptr;
    std::uint64_t* targetCounts = nullptr;
    std::uint64_t* targetOffsets = nullptr;
    std::uint64_t* targetCursors = nullptr;
    std::uint64_t* fireCount = nullptr;
    std::uint64_t* spikeCounts = nullptr;
    std::uint64_t* sequenceBase = nullptr;
    std::uint64_t* reservationCursor = nullptr;
    std::uint32_t* overflow = nullptr;
    std::uint64_t* metrics = nullptr;
    Kernel::WindowEvent* windowEvents = nullptr;
    ShardArrival* stagingBucket = nullptr;

    ShardArrival* currentQueue = nullptr;
    std::uint64_t* currentCount = nullptr;
    ShardArrival* nextQueue = nullptr;
    std::uint64_t* nextCount = nullptr;
    std::uint64_t stagedCount = 0;  // arrivals in the staging bucket this window

    DeviceFire* fireSegment = nullptr;
    std::uint64_t fireCapacity = 0;  // records

    std::int64_t windowEnd = 0;
    std::int64_t horizon = 0;
    std::int64_t dMin = 0;
    Kernel::Neuron neuron;
    Kernel::Firing firing;
};

namespace ResidentDetail {

QUELNA_HD inline std::uint64_t minOf(std::uint64_t a, std::uint64_t b) {
    return a < b ? a : b;
}

// The valid arrivals of the current queue: its count, never more than its slots.
QUELNA_HD inline std::uint64_t currentArrivals(const ResidentKernelArguments& a) {
    return minOf(*a.currentCount, a.queueCapacity);
}

// The first of queue[0, count) whose target is not below `target`.
QUELNA_HD inline std::uint64_t firstArrivalOf(const ShardArrival* queue, std::uint64_t count,
                                              std::uint64_t target) {
    std::uint64_t lo = 0;
    std::uint64_t hi = count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (queue[mid].target < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Restores the max-heap property below `at` in items[0, size).
QUELNA_HD inline void siftDown(ShardArrival* items, std::uint64_t size, std::uint64_t at) {
    const ShardArrivalLess less;
    for (;;) {
        std::uint64_t largest = at;
        const std::uint64_t left = 2 * at + 1;
        const std::uint64_t right = left + 1;
        if (left < size && less(items[largest], items[left])) {
            largest = left;
        }
        if (right < size && less(items[largest], items[right])) {
            largest = right;
        }
        if (largest == at) {
            return;
        }
        const ShardArrival held = items[at];
        items[at] = items[largest];
        items[largest] = held;
        at = largest;
    }
}

// Heap sort by (time, handle): in place, without recursion or extra memory, as a device thread needs.
QUELNA_HD inline void sortByTimeAndHandle(ShardArrival* items, std::uint64_t size) {
    for (std::uint64_t i = size / 2; i > 0; --i) {
        siftDown(items, size, i - 1);
    }
    for (std::uint64_t end = size; end > 1; --end) {
        const ShardArrival held = items[0];
        items[0] = items[end - 1];
        items[end - 1] = held;
        siftDown(items, end - 1, 0);
    }
}

}  // namespace ResidentDetail

// Thread i: neuron i's state at construction of a window engine, a zero state with the candidate drawn
// over the whole horizon.
QUELNA_HD inline void initializeResidentNeuronsThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(thread);
    const Kernel::State zero;
    std::uint64_t rng = a.randomStates[i];
    const Kernel::CandidateDraw draw =
        Kernel::drawCandidate(zero, a.neuron, a.firing, 0, a.horizon, 0.0, rng);
    a.states[i] = zero;
    a.randomStates[i] = rng;
    a.pendingTimes[i] = draw.found ? draw.time : -1;
    a.pendingBounds[i] = draw.bound;
}

// Thread k: marks slot k of the current queue invalid when it lies beyond the queue's count.
QUELNA_HD inline void invalidateResidentTailThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.queueCapacity) {
        return;
    }
    const auto k = static_cast<std::uint64_t>(thread);
    if (k >= *a.currentCount) {
        a.currentQueue[k].target = kInvalidArrivalTarget;
    }
}

// One thread: reserves the staged arrivals' slots after the current queue's arrivals.
QUELNA_HD inline void reserveResidentInputsThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread != 0) {
        return;
    }
    const std::uint64_t count = *a.currentCount;
    *a.reservationCursor = count;
    *a.currentCount = count + a.stagedCount;
    if (a.stagedCount > a.queueCapacity || count > a.queueCapacity - a.stagedCount) {
        raiseFlag(a.overflow);
    }
}

// Thread k: copies staged arrival k into its reserved slot.
QUELNA_HD inline void appendResidentInputsThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.stagedCount) {
        return;
    }
    const std::uint64_t slot = *a.reservationCursor + static_cast<std::uint64_t>(thread);
    if (slot < a.queueCapacity) {
        a.currentQueue[slot] = a.stagingBucket[thread];
    }
}

// Thread k: arrival k of the current queue as a kernel input event.
QUELNA_HD inline void convertResidentEventsThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= ResidentDetail::currentArrivals(a)) {
        return;
    }
    const ShardArrival& arrival = a.currentQueue[thread];
    Kernel::WindowEvent& event = a.windowEvents[thread];
    event.time = arrival.time;
    event.value = arrival.value;
    event.kind = KernelEventKind::Input;
    event.handle = arrival.handle;
    event.aux = truncateTowardZero(arrival.value);
}

// Thread i: neuron i over the window, when it has arrivals or its candidate is due (the neurons the
// window engine would hand to a backend); every other neuron keeps its state and reports no spike.
QUELNA_HD inline void processResidentWindowThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(thread);
    const std::uint64_t count = ResidentDetail::currentArrivals(a);
    const std::uint64_t first = ResidentDetail::firstArrivalOf(a.currentQueue, count, i);
    const std::uint64_t end = ResidentDetail::firstArrivalOf(a.currentQueue, count, i + 1);
    const std::int64_t pending = a.pendingTimes[i];
    const bool candidateDue = pending >= 0 && pending < a.windowEnd;
    Kernel::WindowResult& r = a.results[i];
    if (first == end && !candidateDue) {
        r = Kernel::WindowResult{};
        return;
    }
    r = Kernel::processTargetWindow(a.states[i], a.randomStates[i], a.neuron, a.firing,
                                    a.windowEvents + first, static_cast<std::uint32_t>(end - first),
                                    a.windowEnd, a.horizon, PhaseDrive{}, pending, a.pendingBounds[i]);
    if (r.spike_overflow != 0 || r.bound_violation != 0) {
        raiseFlag(a.overflow);
    }
    a.states[i] = r.state;
    a.randomStates[i] = r.rng_state;
    a.pendingTimes[i] = r.next_candidate_time;
    a.pendingBounds[i] = r.next_candidate_bound;

    const auto spikes = static_cast<std::uint64_t>(r.spike_count);
    a.spikeCounts[i] += spikes;
    fetchAdd(a.metrics + ResidentMetric::kProcessed, static_cast<std::uint64_t>(r.processed_count));
    fetchAdd(a.metrics + ResidentMetric::kEvaluated, static_cast<std::uint64_t>(r.evaluated_count));
    fetchAdd(a.metrics + ResidentMetric::kAccepted, static_cast<std::uint64_t>(r.accepted_count));
    fetchAdd(a.metrics + ResidentMetric::kArrivals, end - first);
    fetchAdd(a.metrics + ResidentMetric::kCandidates, candidateDue ? 1 : 0);
    for (std::uint64_t l = 0; l < spikes; ++l) {
        const std::uint64_t slot = fetchAdd(a.fireCount, 1);
        if (slot >= a.fireCapacity) {
            raiseFlag(a.overflow);
            continue;
        }
        a.fireSegment[slot] = DeviceFire{r.spike_times[l], i, r.spike_causes[l]};
    }
}

// Thread i: the number of deliveries neuron i's spikes make.
QUELNA_HD inline void countResidentFanoutThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(thread);
    const auto spikes = static_cast<std::uint64_t>(a.results[i].spike_count);
    a.fanoutCounts[i] = spikes * (a.csrOffsets[i + 1] - a.csrOffsets[i]);
}

// Thread i: adds neuron i's deliveries to their targets' counts.
QUELNA_HD inline void countResidentTargetsThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(thread);
    const auto spikes = static_cast<std::uint64_t>(a.results[i].spike_count);
    if (spikes == 0) {
        return;
    }
    for (std::uint64_t j = a.csrOffsets[i]; j < a.csrOffsets[i + 1]; ++j) {
        fetchAdd(a.targetCounts + a.csrTargets[j], spikes);
    }
}

// Thread i: one arrival per spike of neuron i and outgoing synapse, in its target's run of the next
// queue. Its handle is the window's sequence base plus the neuron's fan-out offset plus its rank among
// the neuron's deliveries (spikes in time order, synapses in CSR order).
QUELNA_HD inline void emitResidentFanoutThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const auto i = static_cast<std::uint64_t>(thread);
    const Kernel::WindowResult& r = a.results[i];
    const std::uint64_t rowStart = a.csrOffsets[i];
    const std::uint64_t degree = a.csrOffsets[i + 1] - rowStart;
    const std::uint64_t base = *a.sequenceBase + a.fanoutOffsets[i];
    for (std::uint64_t l = 0; l < static_cast<std::uint64_t>(r.spike_count); ++l) {
        for (std::uint64_t k = 0; k < degree; ++k) {
            const std::uint64_t j = rowStart + k;
            const std::uint64_t target = a.csrTargets[j];
            const std::uint64_t slot = a.targetOffsets[target] + fetchAdd(a.targetCursors + target, 1);
            if (slot >= a.queueCapacity) {
                raiseFlag(a.overflow);
                continue;
            }
            a.nextQueue[slot] =
                ShardArrival{base + l * degree + k, i, target, j, r.spike_times[l] + a.dMin, a.csrValues[j]};
        }
    }
}

// One thread: the next queue's count is the window's deliveries, and the sequence base moves past them.
QUELNA_HD inline void finishResidentQueueThread(const ResidentKernelArguments& a, std::int64_t thread) {
    if (thread != 0 || a.n == 0) {
        return;
    }
    const std::uint64_t total = a.fanoutOffsets[a.n - 1] + a.fanoutCounts[a.n - 1];
    *a.nextCount = total;
    *a.sequenceBase += total;
    if (total > a.queueCapacity) {
        raiseFlag(a.overflow);
    }
}

// Thread t: sorts target t's run of the next queue by (time, handle).
QUELNA_HD inline void sortResidentTargetSegmentsThread(const ResidentKernelArguments& a,
                                                       std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.n) {
        return;
    }
    const std::uint64_t first = a.targetOffsets[thread];
    if (first >= a.queueCapacity) {
        return;
    }
    const std::uint64_t end = ResidentDetail::minOf(first + a.targetCounts[thread], a.queueCapacity);
    ResidentDetail::sortByTimeAndHandle(a.nextQueue + first, end - first);
}

}  // namespace Trelvik::Core::Jorv::Cuda
