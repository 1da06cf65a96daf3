// SHA-256 throughput over a 64 MiB buffer: the dispatched public function, and each compression path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "orchestration/encoding/sha256.hpp"
#include "orchestration/encoding/sha256_compress.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::size_t kBufferSize = std::size_t{64} << 20;

// Built on the first call and then shared by the benchmarks here, which fetch it before their
// timed loops so that the fill is never measured.
const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kBufferSize);
        for (std::size_t i = 0; i < b.size(); ++i) {
            // The cast keeps bits 24 to 31 of the product: index 1 gives 0x9E, and index 2 gives
            // 0x13C, cut to 0x3C.
            b[i] = static_cast<std::uint8_t>(i * 2654435761U >> 24);
        }
        return b;
    }();
    return bytes;
}

void BM_Sha256(benchmark::State& state) {
    const auto& bytes = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_Sha256Portable(benchmark::State& state) {
    const auto& bytes = buffer();
    for (auto _ : state) {
        // Passing the compression function in fixes the path, whatever the public function would
        // pick on this CPU.
        benchmark::DoNotOptimize(sha256With(sha256CompressPortable, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);

void BM_Sha256ShaExtensions(benchmark::State& state) {
    // Must come before the loop, since the instructions cannot run on a CPU without them; the
    // benchmark is then reported as skipped with this message.
    if (!sha256ShaExtensionsAvailable()) {
        state.SkipWithError("this CPU has no SHA extensions");
        return;
    }
    const auto& bytes = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256With(sha256CompressShaExtensions, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256ShaExtensions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Orchestration
