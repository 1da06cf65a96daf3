// The fixed cost of the parallel loop: an empty loop of 32 chunks on 1 to 8 threads, which every
// parallel step of the engines pays on top of its work (items_per_second counts loops).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "platform/parallel_chunks.hpp"

namespace {

void BM_EmptyParallelLoop(benchmark::State& state) {
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    std::atomic<std::uint64_t> touched{0};
    for (auto _ : state) {
        Trelvik::Core::Platform::runParallelChunks(32, threads, [&](std::size_t chunk) {
            if (chunk == 0) {
                touched.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    benchmark::DoNotOptimize(touched.load());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyParallelLoop)->ArgName("threads")->DenseRange(1, 8)->UseRealTime();

}  // namespace
