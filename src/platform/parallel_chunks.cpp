#include "platform/parallel_chunks.hpp"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace Trelvik::Core::Platform {

void runParallelChunks(std::size_t count, std::uint32_t threads, ChunkFunction chunk) {
    if (threads <= 1 || count <= 1 || omp_in_parallel() != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            chunk(i);
        }
        return;
    }
    // Always the full team, even for fewer chunks than threads: libgomp ends its pool threads whenever a
    // team is smaller than the one before and starts new ones for the next larger team.
    const int team = static_cast<int>(threads);
    const auto last = static_cast<std::int64_t>(count);
    // A chunk past the lowest failure so far cannot change which exception is rethrown, so it is
    // skipped; every chunk below it still runs.
    std::atomic<std::int64_t> lowestFailure{last};
    std::exception_ptr failure;
    std::mutex failureMutex;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::int64_t i = 0; i < last; ++i) {
        if (i > lowestFailure.load(std::memory_order_relaxed)) {
            continue;
        }
        try {
            chunk(static_cast<std::size_t>(i));
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (i < lowestFailure.load(std::memory_order_relaxed)) {
                lowestFailure.store(i, std::memory_order_relaxed);
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace Trelvik::Core::Platform
