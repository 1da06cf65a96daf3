/*
 * Runs the scheduler with publications that pass through an adapter and checks what then reaches
 * the bus, the store, the trace and the engines. AdapterHarness joins two scripted engines and a
 * counting adapter to a real store, bus and recorder. A test sets the scripts and the adapter's
 * mode, queues root work for engine a and calls runUntil, then reads the commit log and the logs
 * kept by the fakes. The cases cover a replaced payload, skipped outputs, and rollback after a
 * refusal or an exception. The last test only constructs schedulers, to check the adapter
 * bindings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/adapter.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"
#include "scripted_engine.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using ::testing::ElementsAre;
using Testing::ScriptedEngine;

// The recorder and the scheduler are given the same value, so the events of one match the setup of
// the other.
constexpr std::uint64_t kEvidence = 0xAD;
const std::string kIdentity = "public-system";

// Schema and shape are fixed, so engine ports and adapter ports can be connected in any pairing.
PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "test/1";
    p.shape = {1};
    return p;
}

// A stateful adapter: each transform bumps a counter that snapshot and restore carry, and produces a
// fresh payload owned by the publishing engine.
class CountingAdapter final : public IAdapter {
public:
    // SkipFirst skips only while the counter is 1, which is the first transform of a fresh
    // adapter; the second one produces an output.
    enum class Mode { Output, Skip, SkipFirst, Throw };
    Mode mode = Mode::Output;
    std::uint8_t state = 0;
    // Counts the calls, so a test can tell one rollback for the whole transition from one per
    // transform.
    int restores = 0;
    std::vector<AdapterContext> contexts;
    // Handles are kept after the transition ends, so a test can ask the store whether it still
    // accepts them.
    std::vector<PayloadHandle> outputs;

    const AdapterDescriptor& descriptor() const override { return descriptor_; }
    const std::vector<PortSpec>& ports() const override { return ports_; }
    void start(std::uint64_t) override {}
    void stop() noexcept override {}
    AdapterResult transform(const PayloadHandle& input, const AdapterContext& context) override {
        contexts.push_back(context);
        // The counter moves before the mode is looked at, so a transform that throws also leaves a
        // change that only restore can undo.
        ++state;
        if (mode == Mode::Throw) {
            throw std::runtime_error("adapter broke");
        }
        if (mode == Mode::Skip || (mode == Mode::SkipFirst && state == 1)) {
            return {std::nullopt, "counting", "1", "skip"};
        }
        // The lease is taken under the engine's epoch from the context, not the adapter's. For
        // engine a that is 1, while the adapter itself runs under 3.
        TensorLease lease = context.store->allocate(input.descriptor, context.engineEpoch);
        lease.mutableBytes()[0] = state;
        outputs.push_back(lease.seal());
        return {outputs.back(), "counting", "1", "ok"};
    }
    std::vector<std::uint8_t> snapshot() const override { return {state}; }
    void restore(std::span<const std::uint8_t> bytes) override {
        // Expects the single byte that snapshot() returns.
        state = bytes[0];
        ++restores;
    }

private:
    AdapterDescriptor descriptor_;
    std::vector<PortSpec> ports_;
};

// Engines a and b; a publishes to b on "ab" through adapter "ad" (latency 5) and may also publish on
// "ba", which b owns.
class AdapterHarness {
public:
    AdapterHarness()
        : spec(makeSpec()),
          store(TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}),
          bus(spec, &store),
          recorder(64, kTraceOverflowClose, graphHash(spec), kEvidence, kIdentity) {
        // Built in the body because it needs the addresses of a, b and adapter, which are declared
        // after the recorder. The epochs 1, 2 and 3 differ so that a test can see whose epoch was
        // passed on.
        scheduler = std::make_unique<SerialLogicalScheduler>(
            spec, &bus,
            std::map<Id<EngineTag>, EngineBinding>{{Id<EngineTag>("a"), {1, &a}},
                                                   {Id<EngineTag>("b"), {2, &b}}},
            1024, std::map<std::string, AdapterBinding>{{"ad", {3, &adapter}}}, &store, &recorder, kEvidence);
    }

    // Static, so the construction test can use the same system without building a harness.
    static SystemSpec makeSpec() {
        SystemSpec spec;
        spec.name = "adapter-test";
        for (const char* id : {"a", "b"}) {
            EngineSpec engine;
            engine.id = id;
            engine.configHash = std::string("config-") + id;
            engine.ports = {port("in", PortDirection::Input), port("out", PortDirection::Output)};
            spec.engines.push_back(std::move(engine));
        }
        AdapterSpec adapter;
        adapter.id = "ad";
        adapter.input = port("x", PortDirection::Input);
        adapter.output = port("y", PortDirection::Output);
        adapter.configHash = "adapter-config";
        // Differs from the connection delay of 1, so a visible time shows whether both were added.
        adapter.latencyNs = 5;
        adapter.weightHash = "weights";
        spec.adapters.push_back(adapter);
        // The last field says whether the connection runs through the adapter; only "ab" does.
        for (const auto& [id, from, to, through] :
             {std::tuple{"ab", "a", "b", true}, std::tuple{"ba", "b", "a", false}}) {
            ConnectionSpec connection;
            connection.id = id;
            connection.from = {from, "out"};
            connection.to = {to, "in"};
            if (through) {
                connection.through = "ad";
            }
            connection.delayNs = 1;
            connection.queueCapacity = 4;
            connection.overflow = OverflowPolicy::Block;
            spec.connections.push_back(std::move(connection));
        }
        return spec;
    }

    // A fresh payload sealed by engine a.
    Publication publication(const std::string& connection) {
        TensorDescriptor descriptor;
        descriptor.schema = "test/1";
        descriptor.shape = {1};
        // Epoch 1 is the one a is bound with. The payload belongs to a even when the connection
        // named is "ba", or when b's script asks for it.
        TensorLease lease = store.allocate(descriptor, 1);
        Publication p;
        p.connectionId = connection;
        p.provenance = "engine:a";
        p.replayIdentity = kIdentity;
        p.payload = lease.seal();
        return p;
    }

    // Only queues the work; nothing runs until the test calls runUntil.
    void rootA(std::int64_t time) {
        WorkItem item;
        item.modelTime = time;
        item.engineId = "a";
        item.label = "public-root:a";
        scheduler->schedule(item);
    }

    // Declaration order matters: the bus takes the spec and the store, and the recorder hashes the
    // spec. The scheduler comes last, so it is destroyed before the objects it points to.
    SystemSpec spec;
    TensorStore store;
    SerialMessageBus bus;
    TraceRecorder recorder;
    ScriptedEngine a;
    ScriptedEngine b;
    CountingAdapter adapter;
    std::unique_ptr<SerialLogicalScheduler> scheduler;
};

TEST(SerialLogicalSchedulerAdapters, CommittedTransformReplacesPayloadProvenanceAndTime) {
    AdapterHarness h;
    PayloadHandle input;
    h.a.script = [&](const WorkItem&) {
        WorkResult result;
        result.publications.push_back(h.publication("ab"));
        // Keeps the handle of the original payload, to ask the store about it once the adapter's
        // output has taken its place.
        input = result.publications.back().payload;
        return result;
    };
    h.rootA(10);
    // Two transitions: a's root at 10 and the delivery to b at 16.
    EXPECT_EQ(h.scheduler->runUntil(100), 2u);
    ASSERT_EQ(h.adapter.contexts.size(), 1u);
    const AdapterContext& context = h.adapter.contexts[0];
    EXPECT_EQ(context.store, &h.store);
    EXPECT_EQ(context.modelTime, 10);
    EXPECT_EQ(context.adapterEpoch, 3u);
    EXPECT_EQ(context.engineEpoch, 1u);
    // Root work was not caused by a message, so the adapter sees no parents.
    EXPECT_TRUE(context.parents.empty());

    ASSERT_EQ(h.b.processed.size(), 1u);
    const BusMessage& delivered = *h.b.processed[0].message;
    EXPECT_EQ(delivered.visibleTime, 16);  // 10 + latency 5 + delay 1
    // Built from the three texts of the AdapterResult, replacing the "engine:a" that the
    // publication carried.
    EXPECT_EQ(delivered.provenance, "adapter:counting:1:ok");
    EXPECT_EQ(delivered.payload, h.adapter.outputs.at(0));
    EXPECT_FALSE(h.store.validate(input));  // the bus carries the output instead
    EXPECT_TRUE(h.store.validate(h.adapter.outputs[0]));
    EXPECT_EQ(h.adapter.restores, 0);

    // Event 0 is a's work event; the message follows it.
    const TraceEvent message = h.recorder.events().at(1);
    EXPECT_EQ(message.kind, kTraceMessageEvent);
    EXPECT_EQ(message.adapterId, std::optional<std::string>("ad"));
    EXPECT_EQ(message.adapterWeightHash, "weights");
    // 10 + latency 5. The connection delay of 1 counts towards the visible time only.
    EXPECT_EQ(message.modelTime, 15);
}

TEST(SerialLogicalSchedulerAdapters, SkippedOutputDropsThePublicationButKeepsTheWorkIdentity) {
    AdapterHarness h;
    h.adapter.mode = CountingAdapter::Mode::Skip;
    h.a.script = [&](const WorkItem&) {
        WorkResult result;
        result.publications.push_back(h.publication("ab"));
        result.publications.back().replayIdentity = kIdentity;
        return result;
    };
    h.rootA(10);
    // Only a's root runs, because nothing was sent that could wake b.
    EXPECT_EQ(h.scheduler->runUntil(100), 1u);
    // The transition still commits, just without any message ids.
    EXPECT_TRUE(h.scheduler->commitLog()[0].ids.empty());
    EXPECT_EQ(h.bus.pendingCount(), 0u);
    ASSERT_EQ(h.recorder.eventCount(), 1u);  // the work event, under the skipped publication's identity
    EXPECT_EQ(h.recorder.events()[0].kind, kTraceWorkEvent);
}

TEST(SerialLogicalSchedulerAdapters, SkippedPublicationLeavesTheNextOneInItsPlace) {
    AdapterHarness h;
    h.adapter.mode = CountingAdapter::Mode::SkipFirst;
    h.a.script = [&](const WorkItem&) {
        WorkResult result;
        result.publications.push_back(h.publication("ab"));
        result.publications.push_back(h.publication("ab"));
        // The adapter's output should replace this text. If it were applied to the wrong
        // publication, this one would show up on the bus.
        result.publications.back().provenance = "engine:a:second";
        return result;
    };
    h.rootA(10);
    // The horizon lies before the visible time of 16, so the message stays on the bus and can be
    // looked at there.
    EXPECT_EQ(h.scheduler->runUntil(10), 1u);
    ASSERT_EQ(h.adapter.outputs.size(), 1u);
    const CommitRecord& record = h.scheduler->commitLog().at(0);
    EXPECT_EQ(record.status, CommitStatus::Committed);
    // The skipped publication uses up no counter: the second one goes out as number 0 under a's
    // epoch 1.
    EXPECT_EQ(record.ids, (std::vector<MessageId>{{1, 0}}));
    const std::optional<BusMessage> queued = h.bus.peekNextVisible(16);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->payload, h.adapter.outputs[0]);
    EXPECT_EQ(queued->provenance, "adapter:counting:1:ok");
    EXPECT_EQ(h.bus.pendingCount(), 1u);

    ASSERT_EQ(h.recorder.eventCount(), 2u);  // the work event and the one message that went out
    const TraceEvent message = h.recorder.events()[1];
    EXPECT_EQ(message.kind, kTraceMessageEvent);
    EXPECT_EQ(message.messageId, (MessageId{1, 0}));
    EXPECT_EQ(message.payload, h.adapter.outputs[0]);
    EXPECT_EQ(message.adapterId, std::optional<std::string>("ad"));
}

TEST(SerialLogicalSchedulerAdapters, RefusedTransitionRestoresTheAdapterAndRetiresItsOutputs) {
    AdapterHarness h;
    h.a.script = [&](const WorkItem&) {
        WorkResult result;
        result.publications.push_back(h.publication("ab"));
        result.publications.push_back(h.publication("ab"));
        // Placed last, so both "ab" publications have been transformed by the time the transition
        // is rolled back.
        result.publications.push_back(h.publication("ba"));  // b's connection: refused
        return result;
    };
    h.rootA(10);
    // A refused transition counts as run, and no exception reaches the caller.
    EXPECT_EQ(h.scheduler->runUntil(100), 1u);
    EXPECT_EQ(h.scheduler->commitLog()[0].status, CommitStatus::Failed);
    EXPECT_EQ(h.adapter.state, 0);  // two transforms, undone by one restore from the first snapshot
    EXPECT_EQ(h.adapter.restores, 1);
    ASSERT_EQ(h.adapter.outputs.size(), 2u);
    // Both outputs were sealed in the store but never sent, so the rollback has to retire them
    // too.
    EXPECT_FALSE(h.store.validate(h.adapter.outputs[0]));
    EXPECT_FALSE(h.store.validate(h.adapter.outputs[1]));
    EXPECT_THAT(h.a.aborted, ElementsAre(0));
    EXPECT_EQ(h.bus.pendingCount(), 0u);
}

TEST(SerialLogicalSchedulerAdapters, ThrowingAdapterRestoresAbortsAndPassesTheErrorOn) {
    AdapterHarness h;
    h.a.script = [&](const WorkItem&) {
        WorkResult result;
        result.publications.push_back(h.publication("ab"));
        return result;
    };
    h.adapter.mode = CountingAdapter::Mode::Throw;
    h.rootA(10);
    // The error leaves runUntil, yet the transition is logged and rolled back first, as the checks
    // below show.
    EXPECT_THROW(h.scheduler->runUntil(100), std::runtime_error);
    const CommitRecord& record = h.scheduler->commitLog().at(0);
    EXPECT_EQ(record.status, CommitStatus::Raised);
    EXPECT_EQ(record.reason, "adapter broke");
    // The transform had raised the counter to 1 before it threw.
    EXPECT_EQ(h.adapter.state, 0);
    EXPECT_THAT(h.a.aborted, ElementsAre(0));
}

// Covers both ways in which work started by a message can end without a commit. The message has
// already left the bus by then, so its payload must be released in either case.
TEST(SerialLogicalSchedulerAdapters, MessageWorkEndingWithoutACommitReleasesItsMessage) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "engine raises" : "transition refused");
        AdapterHarness h;
        h.a.script = [&](const WorkItem&) {
            WorkResult result;
            result.publications.push_back(h.publication("ab"));
            return result;
        };
        h.b.script = [&](const WorkItem&) -> WorkResult {
            if (throws) {
                throw std::runtime_error("b broke");
            }
            WorkResult result;
            result.publications.push_back(h.publication("ab"));  // a's connection: refused
            return result;
        };
        h.rootA(10);
        if (throws) {
            EXPECT_THROW(h.scheduler->runUntil(100), std::runtime_error);
        } else {
            EXPECT_EQ(h.scheduler->runUntil(100), 2u);
            // Record 0 is a's committed root; record 1 is b's refused delivery.
            EXPECT_EQ(h.scheduler->commitLog().at(1).status, CommitStatus::Failed);
        }
        ASSERT_EQ(h.b.processed.size(), 1u);
        // The engine logged its copy of the item before the script ran, so the handle is at hand
        // even when the script threw.
        EXPECT_FALSE(h.store.validate(h.b.processed[0].message->payload));
    }
}

TEST(SerialLogicalSchedulerAdapters, DeclaredAdaptersNeedAStore) {
    const SystemSpec spec = AdapterHarness::makeSpec();
    SerialMessageBus bus(spec, nullptr);
    // One engine can stand for both ids, because construction is all that happens here and no work
    // runs.
    ScriptedEngine engine;
    CountingAdapter adapter;
    const std::map<Id<EngineTag>, EngineBinding> engines{{Id<EngineTag>("a"), {1, &engine}},
                                                         {Id<EngineTag>("b"), {2, &engine}}};
    struct Case {
        std::map<std::string, AdapterBinding> adapters;
        std::string message;
    };
    // No row has a store, yet the first three report their binding error, so bindings are checked
    // before the store. Epoch 0 counts as no binding at all, even with a live adapter.
    const Case cases[] = {
        {{}, "missing live adapter binding: ad"},
        {{{"ad", {0, &adapter}}}, "missing live adapter binding: ad"},
        {{{"ad", {3, &adapter}}, {"zz", {4, &adapter}}}, "scheduler bindings contain undeclared adapter"},
        {{{"ad", {3, &adapter}}}, "adapter execution requires tensor store"},
    };
    for (const Case& c : cases) {
        try {
            SerialLogicalScheduler(spec, &bus, engines, 1, c.adapters, nullptr, nullptr, kEvidence);
            ADD_FAILURE() << "constructed: " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
