#include "platform/parallel_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <omp.h>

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

// One consecutive share of the chunks per participant. Its owner takes them from the front; the others
// take them from the back once their own share is done, so an owner that comes late loses the chunks
// at the end of its share and still finds those it ran last time at the front.
class ChunkShares {
public:
    ChunkShares(std::size_t count, std::uint32_t threads)
        : threads_(threads), shares_(std::make_unique<Share[]>(threads)) {
        for (std::uint32_t s = 0; s < threads; ++s) {
            shares_[s].range.store(pack(count * s / threads, count * (s + 1) / threads), std::memory_order_relaxed);
        }
    }

    // Runs chunks until none is left, starting with the share of the thread numbered `home`.
    void work(ChunkRunner& runner, std::uint32_t home) {
        Share& own = shares_[home % threads_];
        for (std::size_t i = 0; own.take(true, i);) {
            runner.run(i);
        }
        for (std::uint32_t k = 1; k < threads_; ++k) {
            Share& other = shares_[(home + k) % threads_];
            for (std::size_t i = 0; other.take(false, i);) {
                runner.run(i);
            }
        }
    }

private:
    static std::uint64_t pack(std::size_t front, std::size_t back) { return (std::uint64_t{back} << 32) | front; }

    // The chunks [front, back) not yet taken, in one word so that both ends move atomically; a line of
    // its own, so that taking a chunk never slows down the owner of the next share.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> range{0};

        // The front chunk, or the back one, into `chunk`; false when the share is empty.
        bool take(bool fromFront, std::size_t& chunk) {
            std::uint64_t now = range.load(std::memory_order_relaxed);
            for (;;) {
                const std::uint64_t front = now & 0xffffffffU;
                const std::uint64_t back = now >> 32;
                if (front >= back) {
                    return false;
                }
                const std::uint64_t next = fromFront ? pack(front + 1, back) : pack(front, back - 1);
                if (range.compare_exchange_weak(now, next, std::memory_order_relaxed)) {
                    chunk = fromFront ? front : back - 1;
                    return true;
                }
            }
        }
    };

    std::uint32_t threads_;
    std::unique_ptr<Share[]> shares_;
};

// One member of an OpenMP team per participant; a team member keeps its number, and so its share, from
// one loop to the next, and the caller is member 0. Between loops the runtime keeps its workers awake
// for a while, so the many short loops of one step do not each pay for waking them.
void runAll(ChunkRunner& runner, ChunkShares& shares, std::uint32_t participants) {
#pragma omp parallel num_threads(static_cast<int>(participants))
    shares.work(runner, static_cast<std::uint32_t>(omp_get_thread_num()));
}

}  // namespace

void runParallelChunks(std::size_t count, std::uint32_t threads, ChunkFunction chunk) {
    if (threads <= 1 || count <= 1 || insideChunk) {
        for (std::size_t i = 0; i < count; ++i) {
            chunk(i);
        }
        return;
    }
    // Both ends of a share are kept in one 64-bit word.
    if (count > 0xffffffffU) {
        throw std::length_error("parallel loop has more than 2^32 - 1 chunks");
    }
    ChunkRunner runner(count, chunk);
    const auto participants = static_cast<std::uint32_t>(std::min<std::size_t>(threads, count));
    ChunkShares shares(count, participants);
    runAll(runner, shares, participants);
    runner.rethrowFailure();
}

}  // namespace Trelvik::Core::Platform
