// Loading a model file of about 100 MB (the stories15M layout with a 24000-token vocabulary: 12.9M
// weights) from bytes already in memory: every check of the loader, both checksums, decoding into the
// weights and the model's trial forward pass. Besides the time, the program counts the heap bytes the
// load holds at its peak beyond the file itself; the goal is at most one copy of the weights (ratio
// peak_extra / weight_bytes near 1.0), with no re-serialisation on the way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "stories15m_shape.hpp"
#include "transformer/canonical_tensor_names.hpp"
#include "transformer/transformer_model_file.hpp"
#include "transformer/transformer_parameter_count.hpp"
#include "transformer/transformer_weights.hpp"

namespace {

// Live and peak heap bytes of the whole program, through the replaced global operator new below.
std::atomic<std::uint64_t> liveBytes{0};
std::atomic<std::uint64_t> peakBytes{0};
constexpr std::size_t kSizePrefix = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size + kSizePrefix);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const std::uint64_t live = liveBytes.fetch_add(size) + size;
    std::uint64_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kSizePrefix;
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - kSizePrefix;
    liveBytes.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

using namespace Trelvik::Core::Quelna;

// The stories15M shape with a smaller vocabulary.
TransformerSpec loadSpec() {
    TransformerSpec spec = Bench::stories15MShape();
    spec.vocabulary = 24000;
    spec.ports[1].width = spec.vocabulary;
    return spec;
}

// Small binary32 values, as a model converted from float32 holds.
std::vector<std::uint8_t> modelFile(const TransformerSpec& spec) {
    TransformerWeights weights = allocateModelWeights(spec);
    std::uint32_t state = 12345;
    for (auto& named : canonicalTensorNames(weights)) {
        for (double& value : named.second.get().values()) {
            state = state * 1664525U + 1013904223U;
            value =
                static_cast<double>(static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) /
                                    static_cast<float>(1 << 28));
        }
    }
    return serializeTransformerModel(spec, weights, std::nullopt, std::nullopt);
}

void BM_LoadModel100MB(benchmark::State& state) {
    const TransformerSpec spec = loadSpec();
    const std::vector<std::uint8_t> file = modelFile(spec);
    const std::uint64_t weightBytes = 8 * *countTransformerParameters(spec);
    std::uint64_t peakExtra = 0;
    for (auto _ : state) {
        const std::uint64_t before = liveBytes.load();
        peakBytes.store(before);
        auto model = loadTransformerModel(file, spec, std::nullopt, TransformerArtifactLimits{});
        benchmark::DoNotOptimize(model->checksum());
        peakExtra = std::max(peakExtra, peakBytes.load() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
    state.counters["weight_MB"] = static_cast<double>(weightBytes) / 1e6;
    state.counters["peak_extra_MB"] = static_cast<double>(peakExtra) / 1e6;
    state.counters["peak_extra_per_weights"] =
        static_cast<double>(peakExtra) / static_cast<double>(weightBytes);
}
BENCHMARK(BM_LoadModel100MB)->Unit(benchmark::kMillisecond);

}  // namespace
