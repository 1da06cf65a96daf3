// The reference forward pass on a model of the stories15M shape (dim 288, hidden 768, 6 layers, 6 query
// and 6 KV heads, vocabulary 32000, tied embeddings) with random weights: one full pass over 128 tokens,
// packing included, and single-token passes over weights packed once, the per-token products a decoder
// pays besides attending to its cache. items_per_second counts tokens.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "stories15m_shape.hpp"
#include "transformer/packed_transformer_weights.hpp"
#include "transformer/transformer_forward.hpp"

namespace {

using namespace Trelvik::Core::Quelna;

struct Model {
    TransformerSpec spec = Bench::stories15MShape();
    TransformerWeights weights;
    PackedTransformerWeights packed;

    explicit Model(bool wide) : weights(Bench::stories15MWeights(spec, wide)) {
        packed = packTransformerWeights(spec, weights);
    }
};

const Model& model(bool wide) {
    static const std::unique_ptr<const Model> narrowModel = std::make_unique<const Model>(false);
    static const std::unique_ptr<const Model> wideModel = std::make_unique<const Model>(true);
    return wide ? *wideModel : *narrowModel;
}

TransformerTokenBatch prompt(std::uint64_t width) {
    TransformerTokenBatch batch{1, width, {}, {}};
    for (std::uint64_t t = 0; t < width; ++t) {
        batch.tokens.push_back(static_cast<std::uint32_t>((t * 7919 + 1) % 32000));
    }
    return batch;
}

void BM_ForwardStories15MShapeT128(benchmark::State& state) {
    const Model& m = model(false);
    const TransformerTokenBatch batch = prompt(128);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runTransformerForward(m.spec, m.weights, batch, {}));
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_ForwardStories15MShapeT128)->Unit(benchmark::kMillisecond);

void singleTokenSteps(benchmark::State& state, bool wide) {
    const Model& m = model(wide);
    const TransformerTokenBatch batch = prompt(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runTransformerForward(m.spec, m.weights, m.packed, batch, {}));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SingleTokenStepStories15MShape(benchmark::State& state) {
    singleTokenSteps(state, false);
}
BENCHMARK(BM_SingleTokenStepStories15MShape)->Unit(benchmark::kMillisecond);

// The same with weights binary32 cannot hold, which stay binary64 in the packed matrices.
void BM_SingleTokenStepStories15MShapeBinary64Weights(benchmark::State& state) {
    singleTokenSteps(state, true);
}
BENCHMARK(BM_SingleTokenStepStories15MShapeBinary64Weights)->Unit(benchmark::kMillisecond);

}  // namespace
