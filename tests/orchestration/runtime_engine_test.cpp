/*
 * Drives a RuntimeEngine through its work cycle against a scripted fake runtime and a tensor
 * store. processWork prepares one item: it checkpoints the runtime, maps model time to runtime
 * time, feeds the message payload in, advances, and seals the outputs as publications. That item
 * stays pending until commit records it and retires the consumed payload, or abort restores the
 * checkpoint and retires the outputs. The fixture keeps a raw pointer to the fake, so tests can
 * compare runtime bytes, statistics and live store bytes on both sides of a step. Later tests
 * cover snapshots, construction, the factory and a registry-built system.
 */
#include "orchestration/runtime_engine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/registry.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "orchestration/runtime_engine_snapshot.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/error_text.hpp"
#include "support/fake_runtime.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::FakeRuntime;

// The two epochs differ so that an output stamped with the engine's own epoch can be told from a
// payload that came in with the message.
constexpr std::uint64_t kEpoch = 3;
constexpr std::uint64_t kProducerEpoch = 9;

using ::Trelvik::Core::Testing::errorOf;

// Engine "e": input "in" [3] bound to runtime input "drive"; outputs "out" [2] and "aux" [1] bound to
// "rate" and "level" and published on "e_out" and "e_aux". Runtime time is model time in microseconds.
EngineSpec engineSpec() {
    // Ports are added as in, out, aux. Tests that change a port rely on these positions:
    // ports.at(0) is "in" and ports.at(2) is "aux".
    Testing::SpecBuilder b;
    b.engine("e", EngineKind::Jorv).input("in", {3}).output("out", {2}).output("aux", {1});
    b.lastEngine().configHash = "cfg";
    return b.build().engines.at(0);
}

RuntimeMapping engineMapping() {
    RuntimeMapping mapping;
    // The values are model origin, runtime origin, numerator and denominator. Runtime time is
    // (model - 0) * 1 / 1000 + 0, so 5000 becomes 5, while 1500 has no whole result and is
    // refused.
    mapping.timeMapping = {0, 0, 1, 1000};
    mapping.inputs = {{"in", "drive"}};
    // Publications come out in this list's order, so swapping the entries would break the tests
    // that index them.
    mapping.outputs = {{"out", "rate", "e_out"}, {"aux", "level", "e_aux"}};
    return mapping;
}

// Copies with memcpy because the byte span need not be aligned for float. Integer division drops a
// trailing partial element: 13 bytes would give 3 floats.
std::vector<float> floatsOf(std::span<const std::uint8_t> bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

class RuntimeEngineTest : public ::testing::Test {
protected:
    void SetUp() override { build(engineSpec(), engineMapping()); }

    // Replaces the engine under test and starts it. The store is kept, so payloads from an earlier
    // engine can still count in liveBytes, which is why tests that rebuild compare against a value
    // taken beforehand.
    void build(EngineSpec spec, RuntimeMapping mapping) {
        auto runtime = std::make_unique<FakeRuntime>(64);
        // The pointer must be taken before the move below empties the unique_ptr. It dangles once
        // the next build destroys the engine that owns this fake, so tests read the member again
        // after building.
        fake = runtime.get();
        engine = std::make_unique<RuntimeEngine>(std::move(spec), EngineDescriptor{}, std::move(mapping),
                                                 std::move(runtime), &store);
        // An engine refuses work until it is started, and afterwards accepts only items that carry
        // this epoch.
        engine->start(kEpoch);
    }

    // A message for port "in" carrying `values`, sealed by another engine.
    WorkItem messageItem(std::uint64_t transitionId, std::int64_t time, const std::vector<float>& values,
                         std::string port = "in") {
        TensorDescriptor descriptor{"Tensor/1", {values.size()}, DType::Float32, 0, TensorPlacement::Host, 0,
                                    0};
        TensorLease lease = store.allocate(descriptor, kProducerEpoch);
        // The bytes go in before seal, which turns the lease into the finished payload handle that
        // the message carries.
        std::memcpy(lease.mutableBytes().data(), values.data(), values.size() * sizeof(float));
        BusMessage message;
        message.id = {kProducerEpoch, transitionId};
        message.destinationEngine = "e";
        message.destinationPort = std::move(port);
        message.payload = lease.seal();
        // Message work is root work plus a kind and a message, so both share the engine id and the
        // epoch that processWork checks.
        WorkItem item = rootItem(transitionId, time);
        item.kind = WorkKind::Message;
        item.message = std::move(message);
        return item;
    }

    // Work without a message. Time is in model units, so 3000 here moves the fake's clock to 3.
    WorkItem rootItem(std::uint64_t transitionId, std::int64_t time) {
        WorkItem item;
        item.transitionId = transitionId;
        item.modelTime = time;
        item.engineId = "e";
        item.engineEpoch = kEpoch;
        item.label = "root";
        return item;
    }

    std::vector<float> read(const PayloadHandle& handle) {
        // The view stays in scope while floatsOf copies from it, so the returned vector does not
        // depend on the payload living on.
        const PayloadView view = store.readPayload(handle, TensorLocation{}, 0, true);
        return floatsOf(view.bytes());
    }

    // Declared before the engine because members are destroyed in reverse order: the engine holds
    // a pointer to the store and must go first.
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    std::unique_ptr<RuntimeEngine> engine;
    FakeRuntime* fake = nullptr;  // owned by the engine
};

TEST_F(RuntimeEngineTest, AMessagesFloatsReachTheRuntimeAtTheMappedTime) {
    const WorkItem item = messageItem(1, 2000, {1.5f, -2.0f, 4.0f});
    engine->processWork(item);
    ASSERT_TRUE(fake->lastInputs().contains("drive"));
    // The write is stamped with mapped time 2, from 2000 / 1000, and not with the model time.
    EXPECT_EQ(fake->lastInputs().at("drive"), (FakeRuntime::LastInput{{1.5f, -2.0f, 4.0f}, 2}));
    EXPECT_EQ(fake->clock().modelTime, 2);
    // The values are model time, executions, consumed messages and produced outputs. They change
    // as soon as work is prepared, before commit.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{2000, 1, 1, 2}));

    // The consumed payload stays readable until the transition commits.
    EXPECT_TRUE(store.validate(item.message->payload));
    // Commit is the point of no return for the input: it retires the payload and appends the
    // execution record.
    engine->commit(1);
    EXPECT_FALSE(store.validate(item.message->payload));
    ASSERT_EQ(engine->executionRecords().size(), 1u);
    const ExecutionRecord& record = engine->executionRecords().front();
    EXPECT_EQ(record.transitionId, 1u);
    EXPECT_EQ(record.modelTime, 2000);
    EXPECT_EQ(record.consumedMessage, item.message->id);
    // The record keeps the digest, so what was consumed can still be identified after the payload
    // itself is gone.
    EXPECT_EQ(record.consumedPayloadDigest, item.message->payload.digest);
}

TEST_F(RuntimeEngineTest, OutputsAreSealedAndPublishedInBindingOrder) {
    // Time 5000 maps to 5 and the inputs sum to 6, so each output starts at 11. The index restarts
    // per output, giving {11, 12} for "out" and {11} for "aux".
    const WorkResult result = engine->processWork(messageItem(1, 5000, {1.0f, 2.0f, 3.0f}));
    EXPECT_TRUE(result.wakeups.empty());
    ASSERT_EQ(result.publications.size(), 2u);
    // Each output reads clock time + input sum + index.
    const std::vector<std::vector<float>> expected{{11.0f, 12.0f}, {11.0f}};
    const char* connections[] = {"e_out", "e_aux"};
    std::vector<std::uint64_t> digests;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(connections[i]);
        const Publication& publication = result.publications[i];
        EXPECT_EQ(publication.connectionId, connections[i]);
        // Built from the engine id "e" and the spec's configHash "cfg".
        EXPECT_EQ(publication.provenance, "engine:e:cfg");
        EXPECT_EQ(publication.replayIdentity, "orchestration");
        EXPECT_FALSE(publication.producerTag.has_value());
        const PayloadHandle& payload = publication.payload;
        EXPECT_TRUE(payload.sealed);
        // Outputs belong to the engine's epoch, not to the epoch of the message that caused them.
        EXPECT_EQ(payload.ownerEpoch, kEpoch);
        EXPECT_EQ(payload.descriptor.schema, "Tensor/1");
        EXPECT_EQ(payload.descriptor.shape, (std::vector<std::uint64_t>{expected[i].size()}));
        EXPECT_EQ(read(payload), expected[i]);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(expected[i].data());
        // The digest is recomputed over the raw bytes of the expected floats, so a payload with
        // the right values but a hash over anything else would fail.
        EXPECT_EQ(payload.digest, stableHash64(std::span(bytes, expected[i].size() * sizeof(float))));
        digests.push_back(payload.digest);
    }
    engine->commit(1);
    // The record must list digests in publication order, not merely contain the same set.
    EXPECT_EQ(engine->executionRecords().at(0).producedPayloadDigests, digests);
    // Committed payloads now belong to the messages that carry them.
    EXPECT_TRUE(store.validate(result.publications[0].payload));
}

TEST_F(RuntimeEngineTest, WorkWithoutAMessageStillAdvancesAndPublishes) {
    const WorkResult result = engine->processWork(rootItem(1, 3000));
    EXPECT_EQ(fake->clock().modelTime, 3);
    // Without a message no runtime input is written, so the outputs below are clock plus index: 3
    // + 0 and 3 + 1.
    EXPECT_EQ(fake->writes(), 0u);
    ASSERT_EQ(result.publications.size(), 2u);
    EXPECT_EQ(read(result.publications[0].payload), (std::vector<float>{3.0f, 4.0f}));
    engine->commit(1);
    EXPECT_FALSE(engine->executionRecords().at(0).consumedMessage.has_value());
}

TEST_F(RuntimeEngineTest, AnEngineWithoutOutputsCommitsAnEmptyRecord) {
    RuntimeMapping mapping = engineMapping();
    // Only the bindings go; the spec still declares "out" and "aux". Output ports may therefore
    // stay unbound, and the engine then has nothing to publish.
    mapping.outputs.clear();
    build(engineSpec(), mapping);
    EXPECT_EQ(engine->processWork(rootItem(4, 1000)), WorkResult{});
    engine->commit(4);
    ASSERT_EQ(engine->executionRecords().size(), 1u);
    EXPECT_TRUE(engine->executionRecords().at(0).producedPayloadDigests.empty());
}

TEST_F(RuntimeEngineTest, AbortRestoresRuntimeStatisticsAndOutputsAndTheMessageRunsAgain) {
    // One committed step first, so the abort has to return to a state that differs from a freshly
    // built engine.
    engine->processWork(rootItem(1, 1000));
    engine->commit(1);
    const std::vector<std::uint8_t> runtimeBefore = fake->snapshot();
    const EngineStatistics statisticsBefore = engine->statistics();
    // Taken before the message is allocated, so it covers just the two outputs of transition 1.
    const std::uint64_t liveBefore = store.liveBytes();

    const WorkItem item = messageItem(2, 2000, {1.0f, 1.0f, 1.0f});
    const WorkResult aborted = engine->processWork(item);
    // Abort undoes the runtime, the statistics and the outputs, but must leave the input payload
    // valid, because the same message may be delivered again.
    engine->abort(2);
    EXPECT_EQ(fake->snapshot(), runtimeBefore);
    EXPECT_EQ(engine->statistics(), statisticsBefore);
    for (const Publication& publication : aborted.publications) {
        EXPECT_FALSE(store.validate(publication.payload));
    }
    EXPECT_TRUE(store.validate(item.message->payload));
    EXPECT_EQ(engine->executionRecords().size(), 1u);

    // Put back and run again with the same message, as after a full blocking queue.
    WorkItem retry = item;
    // A retry is a new transition over the same message. The record written later carries id 3,
    // and the aborted id 2 leaves no trace.
    retry.transitionId = 3;
    const WorkResult committed = engine->processWork(retry);
    engine->commit(3);
    // Time 2 plus input sum 3 gives 5 and 6, the same as a first run would.
    EXPECT_EQ(read(committed.publications[0].payload), (std::vector<float>{5.0f, 6.0f}));
    // Two executions, one message and four outputs: the aborted run is not counted.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{2000, 2, 1, 4}));
    EXPECT_FALSE(store.validate(item.message->payload));
    ASSERT_EQ(engine->executionRecords().size(), 2u);
    EXPECT_EQ(engine->executionRecords().back().transitionId, 3u);
    // The message's payload is retired; the two new outputs are live.
    EXPECT_EQ(store.liveBytes(), liveBefore + sizeClassFor(8) + sizeClassFor(4));
}

TEST_F(RuntimeEngineTest, AFailureWhilePreparingRollsBackAndRethrowsUnchanged) {
    struct Case {
        const char* name;
        std::function<void(FakeRuntime&)> fault;
        std::string message;
    };
    // Each case fails at a different depth. Model time 2000 maps to 2, which is where
    // failAdvanceAt strikes; "level" feeds the second output, so "out" has been sealed by then and
    // has to be retired again.
    const Case cases[] = {
        {"advance fails", [](FakeRuntime& f) { f.faults().failAdvanceAt = 2; },
         "fake runtime advance failed"},
        // The first output is already sealed when the second fails.
        {"reading the second output fails", [](FakeRuntime& f) { f.faults().failOutput = "level"; },
         "fake runtime output failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine and fake per case, so the fault and the statistics of one case do not
        // reach the next.
        SetUp();
        engine->processWork(rootItem(1, 1000));
        engine->commit(1);
        const std::vector<std::uint8_t> runtimeBefore = fake->snapshot();
        const std::uint64_t liveBefore = store.liveBytes();
        const WorkItem item = messageItem(2, 2000, {1.0f, 2.0f, 3.0f});
        // The fault is set only after transition 1 has committed, so it hits the item under test.
        c.fault(*fake);
        // The caller sees the runtime's own error type and text; the rollback must not wrap or
        // replace it.
        EXPECT_EQ(errorOf<std::runtime_error>([&] { engine->processWork(item); }), c.message);
        EXPECT_EQ(fake->snapshot(), runtimeBefore);
        EXPECT_EQ(engine->statistics(), (EngineStatistics{1000, 1, 0, 2}));
        EXPECT_EQ(store.liveBytes(), liveBefore + sizeClassFor(12));  // only the message's payload is left
        EXPECT_TRUE(store.validate(item.message->payload));
        // Nothing stays prepared: the scheduler's abort finds nothing, and the next item runs.
        engine->abort(2);
        // Clears the fault, so the next item shows that the engine itself is usable again.
        fake->faults() = {};
        engine->processWork(rootItem(3, 3000));
        engine->commit(3);
        EXPECT_EQ(engine->executionRecords().size(), 2u);
    }
}

TEST_F(RuntimeEngineTest, TimeMappingErrorsRollBack) {
    struct Case {
        const char* name;
        RuntimeTimeMapping mapping;
        std::int64_t time;
        std::string message;
    };
    // Each row breaks one step of the mapping. 1500 / 1000 is not whole; 999 lies before origin
    // 1000; the largest unsigned value times 2 does not fit; and 1 added to the largest signed
    // origin exceeds the signed range.
    const Case cases[] = {
        {"off the grid", {0, 0, 1, 1000}, 1500, "model time is off the declared runtime clock grid"},
        {"zero numerator", {0, 0, 0, 1}, 0, "time mapping ratio/origins must be non-negative"},
        {"before the origin", {1000, 0, 1, 1}, 999, "time precedes mapping origin"},
        {"multiplication overflow",
         {0, 0, std::numeric_limits<std::uint64_t>::max(), 1},
         2,
         "time mapping multiplication overflow"},
        {"result overflow",
         {0, std::numeric_limits<std::int64_t>::max(), 1, 1},
         1,
         "mapped runtime time overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeMapping mapping = engineMapping();
        mapping.timeMapping = c.mapping;
        build(engineSpec(), mapping);
        const std::vector<std::uint8_t> runtimeBefore = fake->snapshot();
        std::string message;
        // Catches std::exception because the rows fix only the text, not the type. If nothing is
        // thrown, message stays empty and the comparison fails.
        try {
            engine->processWork(rootItem(1, c.time));
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message);
        // One restore on a fresh fake shows that the time is mapped after the checkpoint is taken,
        // so even a bad time goes through rollback.
        EXPECT_EQ(fake->restoreSizes().size(), 1u);  // restored from the checkpoint
        EXPECT_EQ(fake->snapshot(), runtimeBefore);
        EXPECT_EQ(engine->statistics(), EngineStatistics{});
    }
}

TEST_F(RuntimeEngineTest, PortAndPayloadRefusals) {
    struct Case {
        const char* name;
        std::function<void(EngineSpec&, RuntimeMapping&)> arrange;
        std::string port;
        std::vector<float> values;
        std::string message;
    };
    // arrange edits copies of the default spec and mapping, so each row has a single fault. Where
    // a payload is short, two floats give 8 bytes against the 12 that shape {3} needs.
    const Case cases[] = {
        {"message to an unmapped port",
         [](EngineSpec&, RuntimeMapping&) {},
         "other",
         {1, 2, 3},
         "message targets unmapped runtime input"},
        {"input port not float32",
         [](EngineSpec& s, RuntimeMapping&) { s.ports.at(0).dtype = DType::Int32; },
         "in",
         {1, 2, 3},
         "runtime-neutral input requires Float32"},
        {"payload one element short",
         [](EngineSpec&, RuntimeMapping&) {},
         "in",
         {1, 2},
         "runtime input byte count mismatch"},
        {"output port not float32",
         [](EngineSpec& s, RuntimeMapping&) { s.ports.at(2).dtype = DType::Float64; },
         "in",
         {1, 2, 3},
         "runtime-neutral output requires Float32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSpec spec = engineSpec();
        RuntimeMapping mapping = engineMapping();
        c.arrange(spec, mapping);
        build(spec, mapping);
        // Refused messages from earlier rows stay live in the shared store, so only the growth
        // within this row is compared.
        const std::uint64_t liveBefore = store.liveBytes();
        const WorkItem item = messageItem(1, 1000, c.values, c.port);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->processWork(item); }), c.message);
        // The refused message keeps its payload; no output payload may remain beside it.
        EXPECT_EQ(store.liveBytes(), liveBefore + sizeClassFor(c.values.size() * sizeof(float)));
        EXPECT_EQ(engine->statistics(), EngineStatistics{});
        // This holds for the output row too: a wrong type on "aux" leaves no input write behind.
        EXPECT_EQ(fake->writes(), 0u);
        // The read on the message payload must be released on the error path as well, or its count
        // would stay above zero.
        EXPECT_EQ(store.activeReads(), 0u);
    }
}

TEST_F(RuntimeEngineTest, APayloadOfOneExtraByteIsRefused) {
    // 13 bytes against the expected 12. Dividing by the float size would round to 3 elements and
    // hide the extra byte, so the engine has to compare byte counts.
    TensorDescriptor descriptor{"Tensor/1", {13}, DType::UInt8, 0, TensorPlacement::Host, 0, 0};
    TensorLease lease = store.allocate(descriptor, kProducerEpoch);
    WorkItem item = messageItem(1, 1000, {1, 2, 3});
    item.message->payload = lease.seal();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->processWork(item); }),
              "runtime input byte count mismatch");
}

TEST_F(RuntimeEngineTest, LifecycleRefusals) {
    // A running engine cannot be restarted, not even with a later epoch; stop has to come first.
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->start(4); }), "invalid runtime engine start");

    WorkItem stale = rootItem(1, 1000);
    // The epoch must match exactly. Being one ahead is refused just like being behind.
    stale.engineEpoch = kEpoch + 1;
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(stale); }),
              "runtime engine is stopped, stale or already preparing work");

    // A second item while one is prepared leaves the prepared one intact.
    const WorkResult prepared = engine->processWork(rootItem(1, 1000));
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(rootItem(2, 2000)); }),
              "runtime engine is stopped, stale or already preparing work");
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->snapshot(); }),
              "cannot snapshot prepared runtime work");
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->snapshotSize(); }),
              "cannot snapshot prepared runtime work");
    // 64 bytes exceed the 40-byte header, and zeros would fail the magic check with a different
    // message. Getting this one shows that pending work is refused before the contents are looked
    // at.
    const std::vector<std::uint8_t> anySnapshot(64, 0);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(anySnapshot); }),
              "invalid runtime engine snapshot");
    // Other ids change nothing.
    engine->commit(7);
    engine->abort(7);
    EXPECT_EQ(engine->statistics().executions, 1u);
    EXPECT_TRUE(engine->executionRecords().empty());
    // Committing the real id still works, so none of the refused calls above disturbed the
    // prepared item.
    engine->commit(1);
    EXPECT_EQ(engine->executionRecords().size(), 1u);
    EXPECT_TRUE(store.validate(prepared.publications[0].payload));

    // With an empty checkpoint there would be nothing to roll back to, so the engine refuses the
    // item up front. The same transition id is accepted once the fault is cleared.
    fake->faults().emptyCheckpoint = true;
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(rootItem(2, 2000)); }),
              "runtime returned an empty transactional checkpoint");
    fake->faults().emptyCheckpoint = false;
    engine->processWork(rootItem(2, 2000));
    engine->commit(2);
    EXPECT_EQ(engine->executionRecords().size(), 2u);
}

TEST_F(RuntimeEngineTest, StartRefusesEpochZero) {
    auto runtime = std::make_unique<FakeRuntime>();
    RuntimeEngine fresh(engineSpec(), {}, engineMapping(), std::move(runtime), &store);
    EXPECT_EQ(errorOf<std::logic_error>([&] { fresh.start(0); }), "invalid runtime engine start");
    // The refused start leaves the engine stopped, so work is turned away as well.
    EXPECT_EQ(errorOf<std::logic_error>([&] { fresh.processWork(rootItem(1, 0)); }),
              "runtime engine is stopped, stale or already preparing work");
}

TEST_F(RuntimeEngineTest, StopRetiresPreparedPayloadsWithoutRollingBack) {
    const WorkItem item = messageItem(1, 1000, {1, 2, 3});
    const WorkResult prepared = engine->processWork(item);
    // Stopping with work pending is neither commit nor abort: outputs and consumed payload are
    // both retired, while the runtime clock and the statistics keep the prepared step.
    engine->stop();
    for (const Publication& publication : prepared.publications) {
        EXPECT_FALSE(store.validate(publication.payload));
    }
    EXPECT_FALSE(store.validate(item.message->payload));
    EXPECT_EQ(store.liveBytes(), 0u);
    EXPECT_EQ(engine->statistics().executions, 1u);
    EXPECT_EQ(fake->clock().modelTime, 1);
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(rootItem(2, 2000)); }),
              "runtime engine is stopped, stale or already preparing work");
    engine->start(kEpoch + 1);  // stopped engines may start again
}

TEST_F(RuntimeEngineTest, SnapshotRoundTrip) {
    const std::vector<std::uint8_t> fresh = engine->snapshot();
    ASSERT_GE(fresh.size(), kRuntimeEngineSnapshotHeaderBytes);
    std::vector<std::uint8_t> expectedHeader(kRuntimeEngineSnapshotHeaderBytes, 0);
    // Copies the 8 magic characters without the terminating null. The other header bytes are zero
    // because a fresh engine has zero statistics.
    std::memcpy(expectedHeader.data(), "CORTENG1", 8);
    EXPECT_EQ(std::vector<std::uint8_t>(fresh.begin(), fresh.begin() + 40), expectedHeader);
    // After the 40-byte header come the runtime's own snapshot bytes, unchanged.
    EXPECT_EQ(std::vector<std::uint8_t>(fresh.begin() + 40, fresh.end()), fake->snapshot());
    EXPECT_EQ(engine->snapshotSize(), fresh.size());

    engine->processWork(messageItem(1, 4000, {1, 2, 3}));
    engine->commit(1);
    const std::vector<std::uint8_t> saved = engine->snapshot();
    const std::vector<std::uint8_t> runtimeSaved = fake->snapshot();

    FakeRuntime* first = fake;
    build(engineSpec(), engineMapping());
    // The new fake is created while the old engine still owns the old one, so the addresses
    // differ. This makes sure the restore below fills a new runtime.
    ASSERT_NE(first, fake);
    engine->restore(saved);
    // The statistics come back from the header, since the runtime part holds just the fake's own
    // bytes.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{4000, 1, 1, 2}));
    EXPECT_EQ(fake->snapshot(), runtimeSaved);
    EXPECT_TRUE(engine->executionRecords().empty());  // not part of the snapshot
    EXPECT_EQ(engine->snapshot(), saved);
}

TEST_F(RuntimeEngineTest, SnapshotRefusals) {
    engine->processWork(rootItem(1, 1000));
    engine->commit(1);
    const std::vector<std::uint8_t> good = engine->snapshot();
    const std::vector<std::uint8_t> runtimeBefore = fake->snapshot();
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::string message;
    };
    // 39 is one byte short of the header. Byte 7 is the last magic character. Byte 15 is the top
    // byte of the little-endian model time in bytes 8 to 15, so 0x80 there exceeds the signed
    // range.
    const Case cases[] = {
        {"shorter than the header", [](std::vector<std::uint8_t>& b) { b.resize(39); },
         "invalid runtime engine snapshot"},
        {"empty", [](std::vector<std::uint8_t>& b) { b.clear(); }, "invalid runtime engine snapshot"},
        {"other magic", [](std::vector<std::uint8_t>& b) { b[7] = '2'; },
         "runtime engine snapshot magic mismatch"},
        {"model time with the top bit set", [](std::vector<std::uint8_t>& b) { b[15] = 0x80; },
         "runtime engine snapshot time overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(bytes); }), c.message);
        // The header is checked in full before the runtime is touched, so no restore, not even a
        // fallback, is attempted.
        EXPECT_TRUE(fake->restoreSizes().empty());
        EXPECT_EQ(engine->statistics(), (EngineStatistics{1000, 1, 0, 2}));
    }
    EXPECT_EQ(fake->snapshot(), runtimeBefore);
}

TEST_F(RuntimeEngineTest, AFailedRuntimeRestoreFallsBackToTheBackup) {
    engine->processWork(rootItem(1, 1000));
    engine->commit(1);
    const std::vector<std::uint8_t> runtimeBefore = fake->snapshot();
    const std::vector<std::uint8_t> other = engine->snapshot();

    {
        SCOPED_TRACE("the header alone hands the runtime no bytes");
        // A complete header passes the engine's own checks, which leaves the refusal to the
        // runtime.
        const std::vector<std::uint8_t> headerOnly(other.begin(), other.begin() + 40);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(headerOnly); }),
                  "fake runtime snapshot rejected");
        // The first restore gets the 0 bytes after the header; the second puts back the backup
        // taken before the attempt.
        EXPECT_EQ(fake->restoreSizes(), (std::vector<std::size_t>{0, runtimeBefore.size()}));
    }
    {
        SCOPED_TRACE("the runtime refuses once; the first error is raised");
        // One failure is used up by the supplied snapshot, so the backup restore succeeds. With
        // two, the backup fails as well, and its error must not hide the first.
        fake->faults().failRestores = 1;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(other); }),
                  "fake runtime restore failed");
    }
    {
        SCOPED_TRACE("even the backup is refused; still the first error");
        fake->faults().failRestores = 2;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(other); }),
                  "fake runtime restore failed");
        fake->faults().failRestores = 0;
    }
    EXPECT_EQ(fake->snapshot(), runtimeBefore);
    EXPECT_EQ(engine->statistics(), (EngineStatistics{1000, 1, 0, 2}));
}

TEST(RuntimeEngineConstruction, Refusals) {
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    struct Case {
        const char* name;
        std::function<void(RuntimeMapping&)> arrange;
        bool withRuntime;
        std::string message;
    };
    // Bindings are checked by direction as well as by name: "out" exists but is no input, and "in"
    // exists but is no output, and both are reported as missing.
    const Case cases[] = {
        {"no runtime", [](RuntimeMapping&) {}, false, "runtime engine has no runtime"},
        {"input binding names no port", [](RuntimeMapping& m) { m.inputs["ghost"] = "drive"; }, true,
         "runtime mapping references missing port 'ghost'"},
        {"input binding names an output port", [](RuntimeMapping& m) { m.inputs["out"] = "drive"; }, true,
         "runtime mapping references missing port 'out'"},
        {"output binding names an input port",
         [](RuntimeMapping& m) {
             m.outputs.push_back({"in", "x", "c"});
         },
         true, "runtime mapping references missing port 'in'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeMapping mapping = engineMapping();
        c.arrange(mapping);
        std::unique_ptr<Runtime::IRuntime> runtime;
        // In the first row the pointer stays null while the mapping is valid, so the missing
        // runtime is the sole reason for the refusal.
        if (c.withRuntime) {
            runtime = std::make_unique<FakeRuntime>();
        }
        EXPECT_EQ(errorOf<std::invalid_argument>(
                      [&] { RuntimeEngine(engineSpec(), {}, mapping, std::move(runtime), &store); }),
                  c.message);
    }
}

TEST(RuntimeEngineFactory, DescriptorAndProbes) {
    // The maker returns null, yet descriptor and probes work: neither needs a runtime to exist.
    const RuntimeEngineFactory factory(
        EngineKind::Transformer, "quelna-test-v1", {}, [](const EngineSpec&) { return nullptr; },
        Testing::fakeRuntimeEvidence());
    const EngineDescriptor descriptor = factory.descriptor();
    EXPECT_EQ(descriptor.identity, "quelna-test-v1");
    EXPECT_EQ(descriptor.semanticApiVersion, 1u);
    EXPECT_EQ(descriptor.kind, EngineKind::Transformer);
    EXPECT_EQ(descriptor.evidence, Testing::fakeRuntimeEvidence());
    // The factory serves any engine that has a mapping, so ports come from each engine's spec and
    // not from here.
    EXPECT_TRUE(descriptor.ports.empty());
    EXPECT_EQ(descriptor.dtypes, std::set<DType>{DType::Float32});
    EXPECT_EQ(descriptor.placements, std::set<std::string>{"host"});
    EXPECT_TRUE(descriptor.descriptorFlag);
    EXPECT_EQ(factory.probeCapability("execute"), Testing::fakeRuntimeEvidence().at("execute"));
    // An unknown capability is answered with "unsupported" evidence instead of an exception.
    EXPECT_EQ(factory.probeCapability("vision"), (ProbeEvidence{3, "runtime-engine", 1, "unsupported"}));
}

TEST(RuntimeEngineFactory, Refusals) {
    auto maker = [](const EngineSpec&) { return std::make_unique<FakeRuntime>(); };
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { RuntimeEngineFactory(EngineKind::Jorv, "", {}, maker, {}); }),
        "invalid runtime engine factory");
    // The empty braces in the maker's place give an empty function, which is refused at
    // construction, before any create call.
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { RuntimeEngineFactory(EngineKind::Jorv, "id", {}, {}, {}); }),
        "invalid runtime engine factory");

    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    TensorStore* const noStore = nullptr;
    EngineSpec spec = engineSpec();
    RuntimeEngineFactory factory(EngineKind::Jorv, "id", {{Id<EngineTag>("e"), engineMapping()}}, maker, {});
    // The kind matches here, so the null store is the fault. The next check swaps this round: a
    // valid store with the wrong kind gives the same message.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { factory.create(spec, noStore); }),
              "runtime engine factory kind/services mismatch");
    spec.kind = EngineKind::Transformer;
    TensorStore* const withStore = &store;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { factory.create(spec, withStore); }),
              "runtime engine factory kind/services mismatch");
    spec.kind = EngineKind::Jorv;
    // Mappings are looked up by engine id, and only "e" has one.
    spec.id = "f";
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { factory.create(spec, withStore); }),
              "runtime engine mapping missing for 'f'");

    // Kind, store and mapping are all valid, so creation gets as far as the maker, whose null
    // result is refused with the same text as direct construction.
    RuntimeEngineFactory nothing(EngineKind::Jorv, "id", {{Id<EngineTag>("e"), engineMapping()}},
                                 [](const EngineSpec&) { return nullptr; }, {});
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { nothing.create(engineSpec(), withStore); }),
              "runtime engine has no runtime");
}

TEST(RuntimeEngineFactory, CreatesEnginesThatStampItsReplayIdentity) {
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    TensorStore* const withStore = &store;
    for (const std::string identity : {"orchestration", "public-system"}) {
        SCOPED_TRACE(identity);
        auto factory = Testing::makeFakeRuntimeFactory(EngineKind::Jorv,
                                                       {{Id<EngineTag>("e"), engineMapping()}}, 0, identity);
        std::unique_ptr<IEngine> engine = factory->create(engineSpec(), withStore);
        EXPECT_EQ(engine->descriptor(), factory->descriptor());
        EXPECT_EQ(engine->ports(), engineSpec().ports);
        engine->start(1);
        // Engine id and model time keep their defaults; the matching epoch is enough for the item
        // to be accepted.
        WorkItem item;
        item.transitionId = 1;
        item.engineEpoch = 1;
        const WorkResult result = engine->processWork(item);
        ASSERT_EQ(result.publications.size(), 2u);
        EXPECT_EQ(result.publications[0].replayIdentity, identity);
        // Ends the pending item, so its outputs are retired before the engine is destroyed and the
        // next identity is tried.
        engine->abort(1);
    }
}

TEST(RuntimeEngineFactory, ItsEnginesPassTheRegistrysChecks) {
    Testing::SpecBuilder b;
    b.engine("e", EngineKind::Jorv).input("in", {3}).output("out", {2}).output("aux", {1});
    b.lastEngine().requiredCapabilities = {"execute"};
    b.engine("sink", EngineKind::Jorv).input("x", {2});
    // Only "out" is connected, and its shape {2} matches the sink's input. "aux" is still
    // published below, because publications follow the mapping and not the connections.
    b.connect("e_out", {"e", "out"}, {"sink", "x"});
    RuntimeMapping sinkMapping;
    sinkMapping.inputs = {{"x", "drive"}};
    Registry registry;
    registry.registerEngineFactory(Testing::makeFakeRuntimeFactory(
        EngineKind::Jorv, {{Id<EngineTag>("e"), engineMapping()}, {Id<EngineTag>("sink"), sinkMapping}}));
    const ResolvedSystem resolved = registry.resolve(b.build());
    EXPECT_EQ(resolved.engines.at(0).resolvedEvidence, Testing::fakeRuntimeEvidence());

    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    RunningSystem running = registry.instantiate(resolved, &store);
    // instantiate has already started the engines, with epochs counting up from 1 in spec order.
    // The item below must therefore carry epoch 1.
    EXPECT_EQ(running->engineEpoch("e"), 1u);
    EXPECT_EQ(running->engineEpoch("sink"), 2u);
    WorkItem item;
    item.transitionId = 1;
    item.engineId = "e";
    item.engineEpoch = 1;
    IEngine& engine = running->engine("e");
    const WorkResult result = engine.processWork(item);
    ASSERT_EQ(result.publications.size(), 2u);
    EXPECT_EQ(result.publications[0].payload.ownerEpoch, 1u);
    // Teardown retires what a stopped engine had prepared.
    running.reset();
    // The item was neither committed nor aborted, so its two outputs would still be counted here
    // if teardown did not retire them.
    EXPECT_EQ(store.liveBytes(), 0u);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
