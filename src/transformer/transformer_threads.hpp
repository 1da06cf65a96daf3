#pragma once
// How many threads a transformer computation may use, and from what amount of work on it uses more
// than one. Threads only divide the work: every value is computed by the same operations in the same
// order whatever the count, so logits, sampled tokens and files are bit-identical for any setting.
// A step with less work than minimumWork stays on the calling thread, since waking the threads would
// cost more than they save.

#include <algorithm>
#include <cstdint>

#include "platform/parallel_chunks.hpp"

namespace Trelvik::Core::Quelna {

struct TransformerThreads {
    std::uint32_t count = 1;  // 1: everything on the calling thread
    // In multiply-adds; an exponential or a comparison has its own weight where it is counted. Tests
    // set 0 so that tiny models take the parallel paths.
    std::uint64_t minimumWork = 1 << 15;

    // The threads for a step of `work` multiply-adds: 1 below minimumWork.
    std::uint32_t forWork(std::uint64_t work) const noexcept { return work < minimumWork ? 1 : count; }
};

// Chunks per thread of a parallel step: enough that a thread on a busy core holds up only a small part
// of the work while the others take the rest.
inline constexpr std::uint64_t kChunksPerThread = 4;

// [0, items) cut into `count` consecutive ranges of `size` items (the last one shorter), and the
// threads that run them; one range on one thread when the work does not pay for more.
struct ItemRanges {
    std::uint64_t items = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint32_t threads = 1;

    std::uint64_t first(std::uint64_t range) const noexcept { return range * size; }
    std::uint64_t end(std::uint64_t range) const noexcept { return std::min(first(range) + size, items); }
};

inline ItemRanges splitItems(std::uint64_t items, std::uint64_t work, const TransformerThreads& threads) {
    const std::uint32_t count = threads.forWork(work);
    const std::uint64_t chunks = std::min<std::uint64_t>(items, std::uint64_t{count} * kChunksPerThread);
    if (count <= 1 || chunks <= 1) {
        return ItemRanges{items, items, std::min<std::uint64_t>(items, 1), 1};
    }
    const std::uint64_t size = (items + chunks - 1) / chunks;
    return ItemRanges{items, size, (items + size - 1) / size, count};
}

// body(range, first, end) for every range; in parallel when there are threads (see
// Platform::runParallelChunks for the exceptions).
template <typename Body>
void forEachRange(const ItemRanges& ranges, const Body& body) {
    Platform::runParallelChunks(ranges.count, ranges.threads, [&](std::size_t range) {
        body(std::uint64_t{range}, ranges.first(range), ranges.end(range));
    });
}

// body(first, end) over ranges that cover [0, items) once: one call over everything on the calling
// thread when `work` does not pay for threads.
template <typename Body>
void forEachRange(std::uint64_t items, std::uint64_t work, const TransformerThreads& threads, const Body& body) {
    forEachRange(splitItems(items, work, threads),
                 [&](std::uint64_t, std::uint64_t first, std::uint64_t end) { body(first, end); });
}

}  // namespace Trelvik::Core::Quelna
