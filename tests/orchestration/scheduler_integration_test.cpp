// The orchestration core end to end: a registry resolves and starts runtime engines over fake runtimes,
// and the scheduler runs them over the real bus and store, traced by the recorder, to a horizon.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"
#include "support/fake_runtime.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

const std::string kIdentity = "public-system";

// "source" publishes its runtime output "rate" on "feed" to "sink", which takes it as "drive".
SystemSpec chainSpec() {
    Testing::SpecBuilder b("chain");
    b.engine("source", EngineKind::Jorv).output("out", {2});
    b.lastEngine().requiredCapabilities = {"execute"};
    b.lastEngine().configHash = "source-config";
    b.engine("sink", EngineKind::Jorv).input("in", {2});
    b.lastEngine().configHash = "sink-config";
    b.connect("feed", {"source", "out"}, {"sink", "in"}).delay(250).capacity(4);
    return b.build();
}

std::map<Id<EngineTag>, RuntimeMapping> chainMappings() {
    RuntimeMapping source;
    source.outputs = {{"out", "rate", "feed"}};
    RuntimeMapping sink;
    sink.inputs = {{"in", "drive"}};
    return {{Id<EngineTag>("source"), source}, {Id<EngineTag>("sink"), sink}};
}

struct ChainRun {
    std::string traceLine;
    std::vector<CommitRecord> commits;
    std::vector<std::string> violations;
    bool complete = false;
    std::uint64_t eventCount = 0;
    std::uint64_t undelivered = 0;
    std::uint64_t sinkExecutions = 0;
};

// Builds the whole system afresh, the way the run does, and runs it to `horizon`.
ChainRun runChain(std::int64_t horizon) {
    const SystemSpec spec = chainSpec();
    Registry registry;
    registry.registerEngineFactory(
        Testing::makeFakeRuntimeFactory(EngineKind::Jorv, chainMappings(), 0, kIdentity));
    const ResolvedSystem resolved = registry.resolve(spec);
    TensorStore store(TensorStoreConfig{kIdentity, 1 << 20, 1, nullptr});
    RunningSystem running = registry.instantiate(resolved, &store);

    SerialMessageBus bus(spec, &store);
    TraceRecorder recorder(65536, kTraceOverflowClose, graphHash(spec), resolved.capabilityEvidenceHash,
                           kIdentity);
    std::map<Id<EngineTag>, EngineBinding> bindings;
    for (const LiveEngine& live : running->engines) {
        bindings.emplace(Id<EngineTag>(live.resolution.spec.id),
                         EngineBinding{live.epoch, live.engine.get()});
    }
    SerialLogicalScheduler scheduler(spec, &bus, bindings, 1024, {}, &store, &recorder,
                                     resolved.capabilityEvidenceHash, kIdentity);
    for (std::int64_t time = 0; time < 1000; time += 100) {
        WorkItem root;
        root.modelTime = time;
        root.engineId = "source";
        root.label = "public-root:source";
        scheduler.schedule(root);
    }
    WorkItem sinkRoot;  // publishes nothing: traced under the scheduler's work-event identity
    sinkRoot.modelTime = 50;
    sinkRoot.engineId = "sink";
    sinkRoot.label = "public-root:sink";
    scheduler.schedule(sinkRoot);

    scheduler.runUntil(horizon);
    ChainRun run;
    run.traceLine = recorder.toJsonl(false);
    run.commits = scheduler.commitLog();
    run.violations = recorder.validateCausality();
    run.complete = recorder.complete();
    run.eventCount = recorder.eventCount();
    run.undelivered = bus.pendingCount();
    run.sinkExecutions = running->engine("sink").statistics().executions;
    return run;
}

TEST(SchedulerIntegration, RuntimeEngineChainRunsCleanAndReproducibly) {
    const ChainRun first = runChain(2000);
    EXPECT_TRUE(first.violations.empty());
    EXPECT_TRUE(first.complete);
    ASSERT_EQ(first.commits.size(), 21u);  // ten source roots, the sink root, ten deliveries
    for (const CommitRecord& record : first.commits) {
        EXPECT_EQ(record.status, CommitStatus::Committed) << record.engineId << "/" << record.label;
    }
    EXPECT_EQ(first.undelivered, 0u);
    EXPECT_EQ(first.sinkExecutions, 11u);
    // Ten source work events and their ten messages, and the sink's root work event.
    EXPECT_EQ(first.eventCount, 21u);

    const ChainRun second = runChain(2000);
    EXPECT_EQ(second.traceLine, first.traceLine);
    EXPECT_EQ(second.commits, first.commits);
}

TEST(SchedulerIntegration, HorizonLeavesLaterWorkAndDeliveriesPending) {
    // The roots at 0..600 run and the three after the horizon wait. Their messages become visible
    // 250 later: those of 0..300 are delivered, those of 400..600 (visible 650..850) stay on the bus.
    const ChainRun run = runChain(600);
    EXPECT_EQ(run.undelivered, 3u);
    EXPECT_TRUE(run.violations.empty());
    EXPECT_EQ(run.sinkExecutions, 1u + 4u);  // its root and the messages visible at 250..550
    EXPECT_EQ(run.commits.size(), 7u + 1u + 4u);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
