// Decoding on a model of the stories15M shape with random binary32 weights, through the session's KV
// step: generation of 128 tokens greedily from a 1-token prompt (items_per_second counts generated
// tokens), and a 128-token prefill at position 0 (items_per_second counts prompt tokens). Both use the
// default thread count (QUELNA_THREADS, else the CPUs the process may use).
//
// The peer: a plain float32 decoder of the same shape and weights whose matrix rows are split over
// 1 to 8 OpenMP threads, generating the same 128 tokens greedily.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "plain_float32_decoder.hpp"
#include "platform/thread_count.hpp"
#include "stories15m_shape.hpp"
#include "transformer/kv_cache_step.hpp"
#include "transformer/transformer_generation.hpp"
#include "transformer/transformer_model.hpp"
#include "transformer/transformer_session.hpp"

namespace {

using namespace Trelvik::Core::Quelna;

const std::shared_ptr<const TransformerModel>& model() {
    static const std::shared_ptr<const TransformerModel> shared = [] {
        const TransformerSpec spec = Bench::stories15MShape();
        auto built = std::make_shared<const TransformerModel>(spec, Bench::stories15MWeights(spec, false),
                                                              std::nullopt, std::nullopt);
        built->packedWeights();  // packed once, before any timing
        return built;
    }();
    return shared;
}

void BM_DecodeStories15MShape(benchmark::State& state) {
    model();
    TransformerGenerationRequest request;
    request.promptTokens = {1};
    request.policy.maxNewTokens = 128;
    request.kv.threads.count = Trelvik::Core::Platform::threadCount();
    for (auto _ : state) {
        TransformerSession session(model(), 1);
        const TransformerGenerationResult result = generateTransformerTokens(request, session);
        if (result.tokens.size() != 128) {
            state.SkipWithError("generation stopped early");
            return;
        }
        benchmark::DoNotOptimize(result.finalLogits.data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_DecodeStories15MShape)->Unit(benchmark::kMillisecond);

void BM_PrefillStories15MShape(benchmark::State& state) {
    TransformerTokenBatch batch{1, 128, {}, {}};
    for (std::uint32_t t = 0; t < 128; ++t) {
        batch.tokens.push_back((t * 7919 + 1) % 32000);
    }
    model();
    TransformerKvOptions options;
    options.threads.count = Trelvik::Core::Platform::threadCount();
    for (auto _ : state) {
        TransformerSession session(model(), 1);
        benchmark::DoNotOptimize(stepTransformerSession(batch, session, options).logits.values().data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PrefillStories15MShape)->Unit(benchmark::kMillisecond);

void BM_PlainFloat32DecoderOpenMP(benchmark::State& state) {
    const TransformerSpec spec = Bench::stories15MShape();
    Bench::PlainFloat32Decoder decoder(spec, model()->weights());
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.generate(1, 128, threads));
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PlainFloat32DecoderOpenMP)->ArgName("threads")->DenseRange(1, 8)->Unit(benchmark::kMillisecond);

}  // namespace
