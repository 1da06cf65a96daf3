/*
 * Checks that a loop split into chunks runs each index once, for several thread counts, and that
 * its failures don't depend on timing. Chunk bodies count their runs in atomics, as they may run
 * at the same time, and the counts are read after the call returns. The single-thread, oversized
 * and nested cases each have their own rule on where, or whether, chunks run.
 */
#include "platform/parallel_chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Trelvik::Core::Platform {
namespace {

// One thread is the inline case; 8 exceeds some of the chunk counts below, so there are threads
// without a chunk to take.
constexpr std::uint32_t kThreadCounts[] = {1, 2, 3, 8};

TEST(ParallelChunks, RunsEveryChunkExactlyOnce) {
    for (const std::uint32_t threads : kThreadCounts) {
        for (const std::size_t count : {0, 1, 2, 7, 200}) {
            // With a count of 0 there is no element, so even one call of the body would index out
            // of range.
            std::vector<std::atomic<int>> runs(count);
            runParallelChunks(count, threads, [&](std::size_t chunk) { runs[chunk].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << threads << " threads, chunk " << i << " of " << count;
            }
        }
    }
}

TEST(ParallelChunks, OneThreadRunsInlineInIndexOrder) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool onCaller = true;
    // The plain vector and bool need no lock only because one thread means the caller's own.
    runParallelChunks(5, 1, [&](std::size_t chunk) {
        order.push_back(chunk);
        onCaller = onCaller && std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onCaller);
}

// Chunks 3 and 11 fail; whichever finishes first, the caller sees chunk 3's exception, and every chunk
// before it has run.
TEST(ParallelChunks, RethrowsTheLowestFailingChunkWhateverTheTiming) {
    for (const std::uint32_t threads : kThreadCounts) {
        for (int round = 0; round < 50; ++round) {
            std::vector<std::atomic<int>> runs(16);
            try {
                runParallelChunks(16, threads, [&](std::size_t chunk) {
                    runs[chunk].fetch_add(1);
                    if (chunk == 3 || chunk == 11) {
                        throw std::runtime_error("chunk " + std::to_string(chunk));
                    }
                });
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "chunk 3") << threads << " threads";
            }
            // Chunks after 3 are left unchecked: whether they ran before the failure was noticed
            // depends on timing.
            for (std::size_t i = 0; i <= 3; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << threads << " threads, chunk " << i;
            }
        }
    }
}

TEST(ParallelChunks, RefusesALoopTooLongToShareBeforeRunningAnyChunk) {
    std::atomic<int> runs{0};
    // 2^32 is the first count that doesn't fit in 32 bits.
    EXPECT_THROW(runParallelChunks(std::size_t{1} << 32, 2, [&](std::size_t) { runs.fetch_add(1); }),
                 std::length_error);
    EXPECT_EQ(runs.load(), 0);
}

TEST(ParallelChunks, ACallFromInsideAChunkRunsOnThatChunksThread) {
    std::vector<std::atomic<int>> foreign(8);
    std::vector<std::atomic<int>> inner(8 * 4);
    runParallelChunks(8, 4, [&](std::size_t outer) {
        const std::thread::id self = std::this_thread::get_id();
        runParallelChunks(4, 4, [&](std::size_t chunk) {
            // Outer chunk 2 with inner chunk 3 counts in slot 2 * 4 + 3 = 11, so the 32 slots are
            // distinct.
            inner[outer * 4 + chunk].fetch_add(1);
            foreign[outer].fetch_add(std::this_thread::get_id() == self ? 0 : 1);
        });
    });
    for (std::size_t i = 0; i < inner.size(); ++i) {
        EXPECT_EQ(inner[i].load(), 1) << i;
    }
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        EXPECT_EQ(foreign[i].load(), 0) << i;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Platform
