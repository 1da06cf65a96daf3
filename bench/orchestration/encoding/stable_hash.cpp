// stableHash64 throughput over a 64 MiB buffer.

#include "orchestration/encoding/stable_hash.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

void BM_StableHash64(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(std::size_t{64} << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Runs before the timed loop, so only hashing is measured. The cast keeps bits 24 to 31 of
        // the product: index 1 gives 0x9E, and index 2 gives 0x13C, cut to 0x3C.
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761U >> 24);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(stableHash64(std::span<const std::uint8_t>(bytes)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StableHash64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Orchestration
