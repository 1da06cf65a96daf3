#include "report/public_report_runtime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/live_system.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"
#include "report/scheduled_report_engine.hpp"
#include "support/error_text.hpp"
#include "support/null_engine.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Testing::SpecBuilder;

// One run identity, passed alike to the store, trace, scheduler, report engine and publications.
constexpr const char* kIdentity = "test-run";

// Contract "c" reads cortex.a and cortex.b ([4] each) through the narrator and returns into
// cortex.advice one nanosecond later; with `second`, contract "d" reads the same inputs and returns
// over the same connection.
SpecBuilder reportSystem(bool second = false) {
    SpecBuilder b("reports");
    b.engine("cortex", EngineKind::Jorv).output("a", {4}).output("b", {4}).input("advice", {4});
    // "proposal" must stay the third port, because ReportStep finds it by index 2. Its four floats
    // hold three label places and the confidence.
    b.engine("narrator", EngineKind::Transformer).input("a", {4}).input("b", {4}).output("proposal", {4});
    b.connect("a_to_narrator", {"cortex", "a"}, {"narrator", "a"});
    b.connect("b_to_narrator", {"cortex", "b"}, {"narrator", "b"});
    // The delay of 1 is why a report made at time 8 reaches the cortex at 9.
    b.connect("narrator_to_cortex", {"narrator", "proposal"}, {"cortex", "advice"}).delay(1).capacity(4);
    b.reportContract("c", "narrator", {{"cortex", "a"}, {"cortex", "b"}});
    b.proposalReturn("c_return", "c", {"cortex", "advice"});
    if (second) {
        b.reportContract("d", "narrator", {{"cortex", "a"}, {"cortex", "b"}});
        b.proposalReturn("d_return", "d", {"cortex", "advice"});
    }
    return b;
}

// Returns a reference into the spec, so the spec must outlive its use. An unknown id throws.
const EngineSpec& engineOf(const SystemSpec& spec, const std::string& id) {
    for (const EngineSpec& engine : spec.engines) {
        if (engine.id == id) {
            return engine;
        }
    }
    throw std::out_of_range(id);
}

// Stands in for the JORV engine: root work labelled with a list of its outputs ("a", "b" or "ab")
// publishes each of them filled with the value planned for it; message work records what arrived.
class CortexStandIn final : public Testing::NullEngine {
public:
    CortexStandIn(const EngineSpec& spec, TensorStore& store) : NullEngine({}, spec.ports), store_(store) {}
    // Tensors are allocated under this epoch, so start must run before any root work.
    void start(std::uint64_t epoch) override { epoch_ = epoch; }
    WorkResult processWork(const WorkItem& item) override {
        WorkResult result;
        if (item.message) {
            const PayloadView view = store_.readPayload(item.message->payload, {}, 0, true);
            // Copies the payload out so that the values outlast the view; 16 bytes give four
            // floats.
            std::vector<float> values(view.bytes().size() / sizeof(float));
            std::memcpy(values.data(), view.bytes().data(), view.bytes().size());
            received.push_back({item.modelTime, item.message->destinationPort, std::move(values)});
            return result;
        }
        // The label doubles as the list of ports: "ab" publishes a and then b, one tensor each.
        for (const char port : item.label) {
            const std::string id(1, port);
            TensorLease lease = store_.allocate(
                TensorDescriptor{"Tensor/1", {4}, DType::Float32, 0, TensorPlacement::Host, 0, 0}, epoch_);
            // A port without a planned value throws here instead of publishing a made-up one.
            const std::vector<float> values(4, plan.at(id));
            // 16 bytes are four 4-byte floats. They must be written before seal() below hands the
            // tensor over for publication.
            std::memcpy(lease.mutableBytes().data(), values.data(), 16);
            // Builds the connection id from the port, so "a" gives "a_to_narrator"; the names in
            // reportSystem must keep to this pattern.
            result.publications.push_back(
                {id + "_to_narrator", std::nullopt, "cortex", kIdentity, lease.seal()});
        }
        return result;
    }

    struct Received {
        std::int64_t time;
        std::string port;
        std::vector<float> values;
        friend bool operator==(const Received&, const Received&) = default;
    };
    // Read when the work runs, not when it is scheduled, so it must be set before the scheduler is
    // run.
    std::map<std::string, float> plan;
    std::vector<Received> received;

private:
    TensorStore& store_;
    std::uint64_t epoch_ = 0;
};

// The transformer's own engine: it takes its messages and publishes nothing.
class QuietTransformer final : public Testing::NullEngine {
public:
    explicit QuietTransformer(const EngineSpec& spec) : NullEngine({}, spec.ports) {}
};

// The report road between a real scheduler, bus and store; the generator answers `label`.
class ReportStep {
public:
    // Members are initialised in the order they are declared, not as listed here: store and spec
    // come first because the bus, trace and runtime are built from them.
    explicit ReportStep(SystemSpec system, bool scheduled = true)
        : spec(std::move(system)),
          bus(spec, &store),
          trace(4096, kTraceOverflowClose, graphHash(spec), 1, kIdentity),
          runtime(
              spec, &store,
              [this](const Id<EngineTag>&, const ReportContractSpec&, std::span<const CommittedReportInput>) {
                  // Reads the member when a report is made and ignores the inputs, so the answer
                  // is the same whatever was published.
                  return label;
              },
              kPublicReportBound) {
        auto cortexEngine = std::make_unique<CortexStandIn>(engineOf(spec, "cortex"), store);
        // Keeps a plain pointer before ownership moves into `live`, so that tests can still set
        // the plan and read what arrived.
        cortex = cortexEngine.get();
        const EngineSpec& narratorSpec = engineOf(spec, "narrator");
        std::unique_ptr<IEngine> narrator = std::make_unique<QuietTransformer>(narratorSpec);
        // Without this wrapper the narrator cannot take scheduled reports, which one test relies
        // on.
        if (scheduled) {
            ReportRoutes routes;
            // Maps the id of each connection leaving the narrator to its output port. In these
            // systems that is narrator_to_cortex alone, even with two contracts.
            for (const ConnectionSpec& connection : spec.connections) {
                if (connection.from.engine == "narrator") {
                    routes.emplace(connection.id, narratorSpec.ports.at(2));
                }
            }
            narrator = std::make_unique<ScheduledReportEngine>(narratorSpec, std::move(narrator), &store,
                                                               std::move(routes), 1024, kIdentity);
        }
        add(engineOf(spec, "cortex"), std::move(cortexEngine), 1);
        add(narratorSpec, std::move(narrator), 2);
        std::map<Id<EngineTag>, EngineBinding> bindings;
        // The bindings borrow engines owned by `live`, so both must be added before this loop. The
        // engines sit on the heap and do not move if the vector grows.
        for (const LiveEngine& entry : live.engines) {
            bindings[Id<EngineTag>(entry.resolution.spec.id)] =
                EngineBinding{entry.epoch, entry.engine.get()};
        }
        scheduler = std::make_unique<SerialLogicalScheduler>(spec, &bus, std::move(bindings), 1024,
                                                             std::map<std::string, AdapterBinding>{}, &store,
                                                             &trace, 1, kIdentity);
        // Must be attached before any work runs; otherwise the runtime would miss the first
        // publication, which serves as its baseline.
        scheduler->commitObserver = &runtime.inputObserver();
    }

    // Runs the cortex's root work `outputs` at `time` and then the report step.
    std::uint64_t publish(std::int64_t time, const std::string& outputs, float a, float b = 0) {
        cortex->plan = {{"a", a}, {"b", b}};
        // The growing ordinal keeps root items distinct.
        scheduler->schedule(WorkItem{0, time, "cortex", 1, WorkKind::Root, outputs, ordinal++, std::nullopt});
        // Commits must happen before the report step, which works on what the observer has seen.
        // Deliveries scheduled by that step wait for a later runUntil, so tests can inspect them
        // first. The returned count covers scheduled deliveries, not recorded reports.
        scheduler->runUntil(time);
        return runtime.deliverObservedReports(*scheduler, live);
    }

    // Declared first and so destroyed last, after the bus, runtime and scheduler that hold its
    // address.
    TensorStore store{TensorStoreConfig{kIdentity, 1 << 20, 1, nullptr}};
    SystemSpec spec;
    SerialMessageBus bus;
    TraceRecorder trace;
    LiveSystem live;
    std::string label = "yes";
    PublicReportRuntime runtime;
    // Declared after what it points to, so it is destroyed before the engines, runtime, trace, bus
    // and store.
    std::unique_ptr<SerialLogicalScheduler> scheduler;
    CortexStandIn* cortex = nullptr;
    std::uint64_t ordinal = 0;

private:
    void add(const EngineSpec& engineSpec, std::unique_ptr<IEngine> engine, std::uint64_t epoch) {
        // Starting comes first so that the engine has its epoch before the scheduler can reach it;
        // the same number is kept in the live entry for the bindings.
        engine->start(epoch);
        live.engines.push_back(
            LiveEngine{EngineResolution{engineSpec, {}, {}}, nullptr, std::move(engine), epoch});
    }
};

TEST(ReportStep, ReportsOnlyAFullRefreshAfterTheBaselineAndReturnsItIntoTheJorvInput) {
    ReportStep step(reportSystem().build());
    EXPECT_EQ(step.publish(0, "ab", 1, 2), 0U);  // the baseline
    EXPECT_TRUE(step.runtime.reports().empty());
    EXPECT_EQ(step.publish(5, "a", 3), 0U);  // a new A alone
    EXPECT_TRUE(step.runtime.reports().empty());
    // b is published again with the same value 2 and still counts as refreshed: what matters is a
    // new commit, not new content.
    EXPECT_EQ(step.publish(8, "ab", 4, 2), 1U);  // new A and B, B's payload unchanged
    ASSERT_EQ(step.runtime.reports().size(), 1U);
    // One of the two inputs kept its value, which gives 0.5. That equals the contract's minimum,
    // and the minimum itself is enough.
    EXPECT_EQ(step.runtime.reports()[0], (PendingReport{"c", 8, 8, 1, "yes", 0.5, 0.5}));

    // Runs the narrator's delivery at 8 and then the message it sends, which arrives at 9.
    step.scheduler->runUntil(20);
    // One-hot of "yes" and the confidence, at the session time plus the connection's delay.
    ASSERT_EQ(step.cortex->received.size(), 1U);
    EXPECT_EQ(step.cortex->received[0], (CortexStandIn::Received{9, "advice", {1, 0, 0, 0.5F}}));
    EXPECT_TRUE(step.trace.complete());
    EXPECT_TRUE(step.trace.validateCausality().empty());
    EXPECT_EQ(step.runtime.droppedInputs(), 0U);
}

TEST(ReportStep, AnUncertainReportIsRecordedWithStateZeroAndSchedulesNothing) {
    ReportStep step(reportSystem().build());
    step.publish(0, "ab", 1, 2);
    // Both values change, so nothing is stable. The zero counts deliveries; the report itself is
    // still recorded.
    EXPECT_EQ(step.publish(4, "ab", 3, 4), 0U);  // stability 0 is below the contract's 0.5
    ASSERT_EQ(step.runtime.reports().size(), 1U);
    // The generator would answer "yes", but the recorded label is "unsure": low stability
    // overrides the answer.
    EXPECT_EQ(step.runtime.reports()[0], (PendingReport{"c", 4, 4, 0, "unsure", 0.0, 0.0}));
    EXPECT_TRUE(step.scheduler->snapshot().pending.empty());
}

TEST(ReportStep, TwoContractsOnOneTransformerScheduleTwoDeliveriesWithConsecutiveOrdinals) {
    ReportStep step(reportSystem(true).build());
    step.publish(0, "ab", 1, 2);
    // a stays at 1 while b changes, so both contracts reach 0.5 and both reports are certain
    // enough to deliver.
    EXPECT_EQ(step.publish(3, "ab", 1, 5), 2U);
    const std::vector<WorkItem> pending = step.scheduler->snapshot().pending;
    ASSERT_EQ(pending.size(), 2U);
    // Two items at the same time on the same engine need distinct ordinals to have a fixed order.
    EXPECT_EQ(pending[0].ordinal + 1, pending[1].ordinal);
    EXPECT_NE(pending[0].label, pending[1].label);
    for (const WorkItem& item : pending) {
        EXPECT_EQ(item.engineId, "narrator");
        EXPECT_EQ(item.modelTime, 3);
        // rfind with start position 0 can match just at the beginning, so this is a prefix test.
        EXPECT_EQ(item.label.rfind("public-report:", 0), 0U);
    }
    step.scheduler->runUntil(10);
    ASSERT_EQ(step.cortex->received.size(), 2U);
    EXPECT_EQ(step.cortex->received[0].port, "advice");
    EXPECT_EQ(step.cortex->received[1].port, "advice");
}

TEST(ReportStep, APlainTransformerFailsTheStepAfterItsReportIsRecorded) {
    ReportStep step(reportSystem().build(), false);
    step.publish(0, "ab", 1, 2);
    // Repeats the baseline values, so the report is certain and the step gets as far as delivery,
    // where the plain engine is refused.
    EXPECT_EQ(errorOf<std::logic_error>([&] { step.publish(3, "ab", 1, 2); }),
              "report transformer is not scheduled-report capable");
    // The failure does not undo the record, so a caller that catches it still finds the report.
    EXPECT_EQ(step.runtime.reports().size(), 1U);
}

TEST(PublicReportRuntime, RefusesReturnsWithoutOneTaskAndContractsWithoutAReturn) {
    TensorStore store(TensorStoreConfig{kIdentity, 1 << 16, 1, nullptr});
    // Its answer plays no part here, because the failures come while the runtime is being built.
    const BoundedReportGenerator generator = [](const Id<EngineTag>&, const ReportContractSpec&,
                                                std::span<const CommittedReportInput>) { return "yes"; };
    SpecBuilder twoTasks = reportSystem();
    // The spec is changed before build(), with the rest of the system left valid.
    twoTasks.spec().proposalReturns[0].tasks = {"steer", "hold"};
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { PublicReportRuntime(twoTasks.build(), &store, generator, 8); }),
        "public report runtime requires exactly one trusted task per proposal_return");
    SpecBuilder noReturn = reportSystem();
    noReturn.spec().proposalReturns.clear();
    // Removes the connection that served the return as well, while the contract stays, so the
    // missing return is what gets refused.
    std::erase_if(noReturn.spec().connections,
                  [](const ConnectionSpec& c) { return c.from.engine == "narrator"; });
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { PublicReportRuntime(noReturn.build(), &store, generator, 8); }),
        "public report runtime requires every report_contract to have one proposal_return");
    // The system itself is valid here, so the null store is the reason for the refusal.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { buildPublicReportRuntime(reportSystem().build(), nullptr, generator); }),
              "public report runtime requires a tensor store");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
