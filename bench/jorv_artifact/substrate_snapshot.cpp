// The jorv engine's substrate snapshot and per-item transaction. BM_SubstrateSnapshotWrite and
// BM_SubstrateSnapshotRestore: writing and restoring the snapshot of an engine of 64 driven neurons
// after the elapsed model time in ms given as the argument (counter "snapshot_bytes"). BM_JorvEngineWorkItem:
// one work item as the runtime engine runs it (checkpoint, a channel input, a 1 ms advance) after the
// number of items given as the argument already ran (counter "checkpoint_bytes": snapshot bytes
// written per item); its cost should not grow with that number.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "declaration/lexer.hpp"
#include "jorv_artifact/substrate_runtime.hpp"
#include "language/parser.hpp"
#include "language/topology_builder.hpp"
#include "runtime/runtime_checkpoint.hpp"

namespace {

using namespace Trelvik::Core;
using Orchestration::SubstrateRuntime;

constexpr std::int64_t kMs = 1'000'000;

constexpr const char* kSource = R"(
neuron exc { tau_m = 10 ms; threshold = 0.5; clearance_modulator { pulse = 0.2; tau = 5 ms; } }
synapse fast { delay = 1 ms; }
modality touch { target = pop.a; gain = 2; }
route r { synapse = fast; window = 5 ms; role = primary; content = pop.a; }
availability gate { route = r; open_above = 0.2; close_below = 0.05; dwell = 2 ms; sample_every = 1 ms; }
lineage lin { capacity = 1024; }
population p {
  neurons { a: exc[32]; b: exc[32]; }
  connect a -> b { pattern: full; weight: 0.05; synapse: fast; }
  connect b -> a { pattern: one_to_one; weight: 0.1; delay: 2000000; }
}
network net { use population p as pop; }
)";

std::unique_ptr<SubstrateRuntime> makeEngine() {
    Orchestration::JorvEngineDefinition definition;
    definition.engine = "bench";
    const Quelna::Program program = Quelna::Parser(Quelna::Lexer(kSource).tokenize()).parseProgram();
    std::vector<std::string> warnings;
    definition.topology = Quelna::TopologyBuilder(program, 0, {}).buildNetwork("net", warnings);
    definition.horizonNs = 1'000'000 * kMs;
    definition.inputs["port:touch"] = Orchestration::InputBinding{.channels = {"touch"}, .nodes = {}};
    return std::make_unique<SubstrateRuntime>(std::move(definition));
}

// One work item at `item` ms: an input, then the advance to the next millisecond.
void runItem(SubstrateRuntime& engine, std::int64_t item) {
    const float value = (item % 3 == 0) ? 1.0f : 0.25f;
    engine.writeInput("port:touch", std::span(&value, 1), item * kMs);
    engine.advance((item + 1) * kMs);
}

std::unique_ptr<SubstrateRuntime> engineAfter(std::int64_t items) {
    std::unique_ptr<SubstrateRuntime> engine = makeEngine();
    for (std::int64_t item = 0; item < items; ++item) {
        runItem(*engine, item);
    }
    return engine;
}

void BM_SubstrateSnapshotWrite(benchmark::State& state) {
    const std::unique_ptr<SubstrateRuntime> engine = engineAfter(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> snapshot = engine->snapshot();
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SubstrateSnapshotWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SubstrateSnapshotRestore(benchmark::State& state) {
    const std::unique_ptr<SubstrateRuntime> engine = engineAfter(state.range(0));
    const std::vector<std::uint8_t> snapshot = engine->snapshot();
    for (auto _ : state) {
        engine->restore(snapshot);
    }
    state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_SubstrateSnapshotRestore)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_JorvEngineWorkItem(benchmark::State& state) {
    const std::int64_t start = state.range(0);
    const std::unique_ptr<SubstrateRuntime> engine = engineAfter(start);
    std::int64_t item = start;
    const void* lastBase = nullptr;
    double baseBytes = 0;
    for (auto _ : state) {
        const std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint = engine->checkpoint();
        if (const auto* journal = dynamic_cast<const Orchestration::JournalCheckpoint*>(checkpoint.get());
            journal != nullptr && &journal->base() != lastBase) {
            lastBase = &journal->base();
            baseBytes += static_cast<double>(journal->base().snapshot->size());
        }
        runItem(*engine, item++);
    }
    state.counters["checkpoint_bytes"] = benchmark::Counter(baseBytes, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JorvEngineWorkItem)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
