// One report round of a running system against the generation inside it. The round: the JORV
// stand-in's committed state reaches the observer, the report step makes the report (label generated on
// a stories15M-shape model with the context widened to 1024), records it, queues and schedules the
// accepted delivery, and the scheduler publishes it back into the stand-in. The generation alone is
// the same report's label from the same committed input. Both count reports; generation should take at
// least 90% of a round.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../transformer/stories15m_shape.hpp"
#include "orchestration/live_system.hpp"
#include "orchestration/runtime_engine.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "report/public_report_runtime.hpp"
#include "report/scheduled_report_engine.hpp"
#include "report/transformer_report.hpp"
#include "support/fake_runtime.hpp"
#include "support/spec_builder.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::uint64_t kStateWidth = 16;

const ReportTransformer& transformer() {
    static const ReportTransformer shared = [] {
        Quelna::TransformerSpec spec = Quelna::Bench::stories15MShape();
        spec.context = 1024;
        auto model = std::make_shared<const Quelna::TransformerModel>(
            spec, Quelna::Bench::stories15MWeights(spec, false), std::nullopt, std::nullopt);
        model->packedWeights();  // packed once, before any timing
        return ReportTransformer{model, std::make_shared<Quelna::ByteTokenizer>(), 1};
    }();
    return shared;
}

std::string generate(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                     std::span<const CommittedReportInput> inputs) {
    return generateTransformerReport(engine, transformer(), contract, inputs);
}

// cortex.state reaches the narrator; the contract's proposals return into cortex.advice 1 ns later.
// Both thresholds are 0, so every label but "calm" is delivered.
SystemSpec loopSpec() {
    Testing::SpecBuilder b("round");
    b.engine("cortex", EngineKind::Jorv).output("state", {kStateWidth}).input("advice", {4});
    b.engine("narrator", EngineKind::Transformer).input("state", {kStateWidth}).output("proposal", {4});
    b.connect("observe", {"cortex", "state"}, {"narrator", "state"}).capacity(4);
    b.connect("steer", {"narrator", "proposal"}, {"cortex", "advice"}).delay(1).capacity(4);
    b.reportContract("summary", "narrator", {{"cortex", "state"}}, {"calm", "busy", "unsure"}, "calm");
    b.proposalReturn("summary_return", "summary", {"cortex", "advice"});
    SystemSpec spec = b.build();
    spec.reportContracts[0].maxTokens = 8;
    spec.reportContracts[0].minimumConfidence = 0.0;
    spec.reportContracts[0].minimumStability = 0.0;
    return spec;
}

const EngineSpec& engineOf(const SystemSpec& spec, std::size_t index) {
    return spec.engines.at(index);
}

std::unique_ptr<IEngine> runtimeEngine(const EngineSpec& spec, RuntimeMapping mapping, TensorStore& store) {
    return std::make_unique<RuntimeEngine>(spec, EngineDescriptor{}, std::move(mapping),
                                           std::make_unique<Testing::FakeRuntime>(), &store);
}

void addEngine(LiveSystem& live, const EngineSpec& spec, std::unique_ptr<IEngine> engine,
               std::uint64_t epoch) {
    engine->start(epoch);
    live.engines.push_back(LiveEngine{EngineResolution{spec, {}, {}}, nullptr, std::move(engine), epoch});
}

// The running loop: the stand-in and the narrator on a real scheduler, bus and store, with the report
// runtime as the scheduler's observer.
struct ReportLoop {
    explicit ReportLoop(BoundedReportGenerator generator)
        : bus(spec, &store), runtime(spec, &store, std::move(generator), kPublicReportBound) {
        RuntimeMapping cortexMapping;
        cortexMapping.inputs = {{"advice", "advice"}};
        cortexMapping.outputs = {{"state", "state", "observe"}};
        addEngine(live, engineOf(spec, 0), runtimeEngine(engineOf(spec, 0), cortexMapping, store), 1);
        RuntimeMapping narratorMapping;
        narratorMapping.inputs = {{"state", "state"}};
        auto narrator = std::make_unique<ScheduledReportEngine>(
            engineOf(spec, 1), runtimeEngine(engineOf(spec, 1), narratorMapping, store), &store,
            ReportRoutes{{"steer", engineOf(spec, 1).ports.at(1)}}, 1024);
        addEngine(live, engineOf(spec, 1), std::move(narrator), 2);
        std::map<Id<EngineTag>, EngineBinding> bindings;
        for (const LiveEngine& entry : live.engines) {
            bindings[Id<EngineTag>(entry.resolution.spec.id)] =
                EngineBinding{entry.epoch, entry.engine.get()};
        }
        scheduler = std::make_unique<SerialLogicalScheduler>(spec, &bus, std::move(bindings), 1 << 20,
                                                             std::map<std::string, AdapterBinding>{}, &store,
                                                             nullptr, 1);
        scheduler->commitObserver = &runtime.inputObserver();
    }

    // The stand-in's root work, the report step, and the delivery with the stand-in's answer to it.
    std::uint64_t round() {
        scheduler->schedule(WorkItem{0, time, "cortex", 1, WorkKind::Root, "public-root:cortex",
                                     static_cast<std::uint64_t>(time), std::nullopt});
        scheduler->runUntil(time);
        const std::uint64_t deliveries = runtime.deliverObservedReports(*scheduler, live);
        scheduler->runUntil(time + 1);
        time += 2;
        return deliveries;
    }

    SystemSpec spec = loopSpec();
    TensorStore store{TensorStoreConfig{"bench", 1 << 24, 1, nullptr}};
    SerialMessageBus bus;
    LiveSystem live;
    PublicReportRuntime runtime;
    std::unique_ptr<SerialLogicalScheduler> scheduler;
    std::int64_t time = 0;
};

void BM_ReportRound(benchmark::State& state) {
    transformer();
    ReportLoop loop(generate);
    loop.round();  // the baseline
    std::uint64_t deliveries = 0;
    for (auto _ : state) {
        deliveries += loop.round();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(loop.runtime.reports().size()));
    state.counters["deliveries"] = static_cast<double>(deliveries);
}
BENCHMARK(BM_ReportRound)->Unit(benchmark::kMillisecond);

void BM_ReportRoundGeneration(benchmark::State& state) {
    transformer();
    // The inputs of a report the loop made, so that the prompt is the round's.
    std::vector<CommittedReportInput> inputs;
    ReportLoop loop([&inputs](const Id<EngineTag>& engine, const ReportContractSpec& contract,
                              std::span<const CommittedReportInput> seen) {
        inputs.assign(seen.begin(), seen.end());
        return generate(engine, contract, seen);
    });
    loop.round();
    loop.round();
    const Id<EngineTag> engine("narrator");
    for (auto _ : state) {
        std::string label = generate(engine, loop.spec.reportContracts[0], inputs);
        benchmark::DoNotOptimize(label.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportRoundGeneration)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Orchestration
