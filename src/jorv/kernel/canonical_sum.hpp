#pragma once
// The canonical sum of the values of one kind of event in a same-time group: 0.0 plus the values in
// ascending order (NaNs left out), so the result does not depend on the order in which the events
// arrived. Equal values give the same sum in either order (so do +0.0 and -0.0: a sum that starts at
// +0.0 never becomes -0.0), so ties may be taken in any order.
//
// The kernel may not allocate (it also runs as one device thread), so the values are put in order in
// passes through a fixed heap of kCanonicalSumBlock positions: each pass keeps the smallest values
// after those already added and adds them in order. A group of n values costs ceil(n / block) passes of
// n log(block) steps, one pass for every group up to the block size.

#include <cstdint>

#include "jorv/kernel/kernel_records.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Kernel {

// Any block size gives the same sum; a device thread's local memory is scarce, a host stack is not.
#if defined(__CUDA_ARCH__)
inline constexpr std::uint32_t kCanonicalSumBlock = 32;
#else
inline constexpr std::uint32_t kCanonicalSumBlock = 4096;
#endif

namespace CanonicalSumDetail {

// The order of the sum: by value, then by position, so every value has its own place.
QUELNA_HD inline bool before(const WindowEvent* events, std::uint32_t a, std::uint32_t b) {
    const double va = events[a].value;
    const double vb = events[b].value;
    return va < vb || (va == vb && a < b);
}

// Restores the max-heap property below slot `at` of heap[0, size).
QUELNA_HD inline void siftDown(const WindowEvent* events, std::uint32_t* heap, std::uint32_t size,
                               std::uint32_t at) {
    for (;;) {
        std::uint32_t largest = at;
        const std::uint32_t left = 2 * at + 1;
        const std::uint32_t right = left + 1;
        if (left < size && before(events, heap[largest], heap[left])) {
            largest = left;
        }
        if (right < size && before(events, heap[largest], heap[right])) {
            largest = right;
        }
        if (largest == at) {
            return;
        }
        const std::uint32_t held = heap[at];
        heap[at] = heap[largest];
        heap[largest] = held;
        at = largest;
    }
}

QUELNA_HD inline void siftUp(const WindowEvent* events, std::uint32_t* heap, std::uint32_t at) {
    while (at > 0) {
        const std::uint32_t parent = (at - 1) / 2;
        if (!before(events, heap[parent], heap[at])) {
            return;
        }
        const std::uint32_t held = heap[at];
        heap[at] = heap[parent];
        heap[parent] = held;
        at = parent;
    }
}

// A group of two or more events.
QUELNA_HD inline double orderedSum(const WindowEvent* group, std::uint32_t count, KernelEventKind kind) {
    std::uint32_t heap[kCanonicalSumBlock];
    double acc = 0.0;
    bool anyAdded = false;
    std::uint32_t lastAdded = 0;
    for (;;) {
        std::uint32_t size = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const double v = group[i].value;
            if (group[i].kind != kind || v != v || (anyAdded && !before(group, lastAdded, i))) {
                continue;
            }
            if (size < kCanonicalSumBlock) {
                heap[size] = i;
                siftUp(group, heap, size);
                ++size;
            } else if (before(group, i, heap[0])) {
                heap[0] = i;
                siftDown(group, heap, size, 0);
            }
        }
        // Heap sort in place: heap[0, size) ends in ascending order.
        for (std::uint32_t end = size; end > 1; --end) {
            const std::uint32_t largest = heap[0];
            heap[0] = heap[end - 1];
            heap[end - 1] = largest;
            siftDown(group, heap, end - 1, 0);
        }
        for (std::uint32_t k = 0; k < size; ++k) {
            acc = acc + group[heap[k]].value;
        }
        if (size < kCanonicalSumBlock) {
            return acc;
        }
        anyAdded = true;
        lastAdded = heap[size - 1];
    }
}

}  // namespace CanonicalSumDetail

QUELNA_HD inline double canonicalSum(const WindowEvent* group, std::uint32_t count, KernelEventKind kind) {
    // Most groups are one event: its sum needs no order, and the call stays small enough to inline.
    if (count == 1) {
        const double v = group[0].value;
        return group[0].kind != kind || v != v ? 0.0 : 0.0 + v;
    }
    return CanonicalSumDetail::orderedSum(group, count, kind);
}

}  // namespace Trelvik::Core::Jorv::Kernel
