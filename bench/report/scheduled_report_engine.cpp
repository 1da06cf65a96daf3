// Forwarded work: a transformer engine's own work items (advance, publish one 16-float output, commit,
// retire the payload) run on the bare runtime engine and through a scheduled report engine holding 64
// queued deliveries. The wrapper adds one queue look-up per item; it should cost under 5%.

#include "report/scheduled_report_engine.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orchestration/runtime_engine.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/fake_runtime.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Strings are moved in: gcc 12 misreports assignments from literals here (-Wrestrict).
PortSpec outputPort(std::string id) {
    PortSpec port;
    port.id = std::move(id);
    port.direction = PortDirection::Output;
    port.schema = std::string("Tensor/1");
    port.shape = {16};
    return port;
}

EngineSpec narratorSpec() {
    EngineSpec spec;
    spec.id = std::string("narrator");
    spec.kind = EngineKind::Transformer;
    spec.configHash = std::string("bench");
    spec.ports = {outputPort("out"), outputPort("proposal")};
    return spec;
}

std::unique_ptr<IEngine> bareEngine(TensorStore& store) {
    RuntimeMapping mapping;
    // Only the out port is mapped here; proposal is declared in the spec but reached through the
    // wrapper's steer route.
    mapping.outputs = {{"out", "out", "narrator_out"}};
    return std::make_unique<RuntimeEngine>(narratorSpec(), EngineDescriptor{}, mapping,
                                           std::make_unique<Testing::FakeRuntime>(), &store);
}

std::unique_ptr<IEngine> wrappedEngine(TensorStore& store) {
    // The wrapper gets the same bare engine that the other benchmark runs directly, so the two
    // timings differ by the wrapper alone.
    auto engine = std::make_unique<ScheduledReportEngine>(
        narratorSpec(), bareEngine(store), &store, ReportRoutes{{"steer", outputPort("proposal")}}, 1024);
    for (int i = 0; i < 64; ++i) {
        CognitiveProposal proposal{"summary-" + std::to_string(i), "steer", "calm", 1.0, 0, 1000, "hash"};
        ReportAcceptance acceptance;
        // The 16 values match the shape {16} of the proposal port that the steer route names.
        acceptance.injection = ProposalInjection{proposal, false, std::vector<float>(16, 1.0F)};
        engine->scheduleDelivery(ReportDelivery{"steer", std::move(acceptance)});
    }
    return engine;
}

void runForwardedWork(benchmark::State& state, IEngine& engine, TensorStore& store) {
    engine.start(1);
    WorkItem item;
    item.engineId = "narrator";
    // This epoch matches the one given to start above; change the two together.
    item.engineEpoch = 1;
    item.label = "public-root:narrator";
    for (auto _ : state) {
        // Both counters rise before use, so the first item carries transition 1 at model time 1,
        // and no two items of a run share a transition id.
        ++item.transitionId;
        ++item.modelTime;
        WorkResult result = engine.processWork(item);
        engine.commit(item.transitionId);
        // Retiring the published payloads in the iteration that made them keeps them from piling
        // up in the 1 MiB store, however many iterations the benchmark runs.
        for (const Publication& publication : result.publications) {
            store.retirePayload(publication.payload);
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ForwardedWorkBareEngine(benchmark::State& state) {
    TensorStore store(TensorStoreConfig{"bench", 1 << 20, 1, nullptr});
    // The store is declared first, so it is destroyed after the engine that was given a pointer to
    // it.
    const std::unique_ptr<IEngine> engine = bareEngine(store);
    runForwardedWork(state, *engine, store);
}
BENCHMARK(BM_ForwardedWorkBareEngine);

void BM_ForwardedWorkScheduledReportEngine(benchmark::State& state) {
    TensorStore store(TensorStoreConfig{"bench", 1 << 20, 1, nullptr});
    const std::unique_ptr<IEngine> engine = wrappedEngine(store);
    runForwardedWork(state, *engine, store);
}
BENCHMARK(BM_ForwardedWorkScheduledReportEngine);

}  // namespace
}  // namespace Trelvik::Core::Orchestration
