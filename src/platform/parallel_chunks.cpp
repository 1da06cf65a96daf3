#include "platform/parallel_chunks.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#if defined(QUELNA_PARALLEL_OPENMP)
#include <omp.h>
#else
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#endif

namespace Trelvik::Core::Platform {
namespace {

// Set while a thread runs a chunk, so that a loop started inside one runs inline.
thread_local bool insideChunk = false;

// Records the lowest-indexed failure; a chunk past it cannot change which exception is rethrown, so it
// is skipped, while every chunk below it still runs.
class ChunkRunner {
public:
    ChunkRunner(std::size_t count, ChunkFunction chunk) : chunk_(chunk), lowestFailure_(count) {}

    void run(std::size_t i) {
        if (i > lowestFailure_.load(std::memory_order_relaxed)) {
            return;
        }
        insideChunk = true;
        try {
            chunk_(i);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex_);
            if (i < lowestFailure_.load(std::memory_order_relaxed)) {
                lowestFailure_.store(i, std::memory_order_relaxed);
                failure_ = std::current_exception();
            }
        }
        insideChunk = false;
    }

    void rethrowFailure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    ChunkFunction chunk_;
    std::atomic<std::size_t> lowestFailure_;
    std::exception_ptr failure_;
    std::mutex failureMutex_;
};

#if defined(QUELNA_PARALLEL_OPENMP)
void runAll(ChunkRunner& runner, std::size_t count, std::uint32_t threads) {
    const auto last = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
    for (std::int64_t i = 0; i < last; ++i) {
        runner.run(static_cast<std::size_t>(i));
    }
}
#else
// One arena per thread count, kept for the life of the process: making one costs more than a loop.
oneapi::tbb::task_arena& arenaFor(std::uint32_t threads) {
    static std::mutex mutex;
    static std::map<std::uint32_t, std::unique_ptr<oneapi::tbb::task_arena>> arenas;
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<oneapi::tbb::task_arena>& arena = arenas[threads];
    if (!arena) {
        arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads));
    }
    return *arena;
}

void runAll(ChunkRunner& runner, std::size_t count, std::uint32_t threads) {
    arenaFor(threads).execute([&] {
        // One chunk per task: the simple partitioner with grain 1 splits the range down to single chunks.
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) {
                    runner.run(i);
                }
            },
            oneapi::tbb::simple_partitioner());
    });
}
#endif

}  // namespace

void runParallelChunks(std::size_t count, std::uint32_t threads, ChunkFunction chunk) {
    if (threads <= 1 || count <= 1 || insideChunk) {
        for (std::size_t i = 0; i < count; ++i) {
            chunk(i);
        }
        return;
    }
    ChunkRunner runner(count, chunk);
    runAll(runner, count, threads);
    runner.rethrowFailure();
}

}  // namespace Trelvik::Core::Platform
