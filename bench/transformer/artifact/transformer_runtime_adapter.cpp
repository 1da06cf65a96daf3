// The runtime adapter's per-work-item checkpoint on a model of the stories15M shape (context raised to
// 1024) holding 512 positions: the adapter's own checkpoint, the interface's default one (the whole
// session serialised and hashed into a snapshot), and a whole one-token work item with its abort at
// positions 16 and 512, whose cost should differ only by the model's attention over the cache.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../stories15m_shape.hpp"
#include "transformer/artifact/transformer_runtime_adapter.hpp"

namespace {

using namespace Trelvik::Core::Quelna;

const std::shared_ptr<const TransformerModel>& model() {
    static const std::shared_ptr<const TransformerModel> shared = [] {
        TransformerSpec spec = Bench::stories15MShape();
        spec.context = 1024;
        return std::make_shared<const TransformerModel>(spec, Bench::stories15MWeights(spec, false),
                                                        std::nullopt, std::nullopt);
    }();
    return shared;
}

// An adapter whose session holds `position` tokens, prefilled in one batch.
std::unique_ptr<TransformerRuntimeAdapter> adapterAt(std::int64_t position) {
    auto adapter = std::make_unique<TransformerRuntimeAdapter>(model(), 1);
    std::vector<float> tokens(static_cast<std::size_t>(position));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = static_cast<float>((i * 7919) % 32000);
    }
    adapter->writeInput("tokens", tokens, 0);
    return adapter;
}

void BM_AdapterCheckpointAtPosition512(benchmark::State& state) {
    const std::unique_ptr<TransformerRuntimeAdapter> adapter = adapterAt(512);
    for (auto _ : state) {
        std::unique_ptr<Trelvik::Core::Runtime::RuntimeCheckpoint> checkpoint = adapter->checkpoint();
        benchmark::DoNotOptimize(checkpoint.get());
    }
}
BENCHMARK(BM_AdapterCheckpointAtPosition512)->Unit(benchmark::kMicrosecond);

void BM_SnapshotCheckpointAtPosition512(benchmark::State& state) {
    const std::unique_ptr<TransformerRuntimeAdapter> adapter = adapterAt(512);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<Trelvik::Core::Runtime::RuntimeCheckpoint> checkpoint =
            adapter->Trelvik::Core::Runtime::IRuntime::checkpoint();
        bytes = static_cast<const Trelvik::Core::Runtime::SnapshotRuntimeCheckpoint&>(*checkpoint).bytes.size();
        benchmark::DoNotOptimize(checkpoint.get());
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotCheckpointAtPosition512)->Unit(benchmark::kMillisecond);

// What the runtime engine does per item: checkpoint, one token, the logits read back; then the abort,
// which rewinds the session so every iteration runs at the same position.
void BM_AdapterWorkItemAtPosition(benchmark::State& state) {
    const std::int64_t position = state.range(0);
    const std::unique_ptr<TransformerRuntimeAdapter> adapter = adapterAt(position);
    std::vector<float> logits(model()->spec().vocabulary);
    const std::vector<float> token{42.0F};
    for (auto _ : state) {
        const std::unique_ptr<Trelvik::Core::Runtime::RuntimeCheckpoint> checkpoint = adapter->checkpoint();
        adapter->writeInput("tokens", token, position);
        adapter->advance(position + 1);
        adapter->readOutput("logits", logits);
        adapter->restoreCheckpoint(*checkpoint);
        benchmark::DoNotOptimize(logits.data());
    }
}
BENCHMARK(BM_AdapterWorkItemAtPosition)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace
