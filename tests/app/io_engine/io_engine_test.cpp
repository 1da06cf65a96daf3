/*
 * Drives the artifact source and sink engines through their transitions over a real tensor store.
 * A transition is opened by processWork and closed by commit or abort with the same id; until then
 * the engine is busy and its effects are provisional. The source turns an input record into a
 * sealed tensor and removes the record at commit, while the sink copies a message's values,
 * appends them to the output log and retires the message's tensor at commit. Tests watch the
 * shared input and output state, the store and the statistics, since a failure or an abort must
 * leave them as they were.
 */
#include "app/io_engine/io_engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/io_engine/artifact_io_factory.hpp"
#include "app/io_engine/io_engine_snapshot.hpp"
#include "orchestration/tensor_lease.hpp"
#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The epoch the engines are started with and the work items carry. It must not be 0, which start
// refuses.
constexpr std::uint64_t kEpoch = 3;

PortSpec port(std::string id, PortDirection direction, std::vector<std::uint64_t> shape,
              DType dtype = DType::Float32) {
    PortSpec spec;
    spec.id = std::move(id);
    spec.direction = direction;
    spec.schema = "signal/1";
    spec.shape = std::move(shape);
    spec.dtype = dtype;
    return spec;
}

EngineSpec engine(std::string id, std::vector<PortSpec> ports) {
    EngineSpec spec;
    spec.id = std::move(id);
    spec.ports = std::move(ports);
    return spec;
}

// Fails on a missing error and on a different text. A derived type is caught as well:
// std::invalid_argument is a std::logic_error, so where logic_error is expected the message tells
// the two apart. An unrelated type escapes and fails the test.
template <typename Error>
void expectError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// A source "src" (output [3] on "wire") and a sink "out" (input [3]) over a real store; the source
// holds records 0 (time 5) and 1 (time 7, two values only).
class IoEngineTest : public ::testing::Test {
protected:
    IoEngineTest() {
        // The source also has an input port of width 9. It must be ignored: the engine has to take
        // its width, 3, from the port of its own direction.
        shared->definitions["src"] = IoDefinition{
            IoMode::Source,
            engine("src",
                   {port("in", PortDirection::Input, {9}), port("samples", PortDirection::Output, {3})}),
            {"wire"}};
        shared->definitions["out"] =
            IoDefinition{IoMode::Sink, engine("out", {port("samples", PortDirection::Input, {3})}), {}};
        // A sink whose port is not Float32, for the refusal of other types.
        shared->definitions["ints"] = IoDefinition{
            IoMode::Sink, engine("ints", {port("samples", PortDirection::Input, {3}, DType::Int32)}), {}};
        shared->inputPayloads[0] = InputPayload{"src", 5, 0, {0.1f, -2.0f, 3.5f}};
        // Two values against a port width of 3, so publishing this record must fail.
        shared->inputPayloads[1] = InputPayload{"src", 7, 1, {1.0f, 2.0f}};
    }

    std::unique_ptr<IEngine> started(const std::string& id) {
        // The engine comes from the factory, looked up by the spec's id in the shared definitions,
        // and is already running when returned.
        std::unique_ptr<IEngine> made = factory.create(shared->definitions.at(id).engine, storePointer);
        made->start(kEpoch);
        return made;
    }

    // Time and sequence must both match a stored record; the transition id is what commit and
    // abort must name later.
    static WorkItem inputWork(std::uint64_t transition, std::int64_t time, std::uint64_t sequence) {
        return WorkItem{transition,       time,     "src",       kEpoch, WorkKind::Root,
                        "artifact-input", sequence, std::nullopt};
    }

    // A sealed float32 payload of `bytes`, delivered to the sink at `time`.
    WorkItem messageWork(std::uint64_t transition, std::int64_t time, const std::vector<std::uint8_t>& bytes,
                         const std::string& target = "out") {
        // The shape follows from the byte count, four bytes per value: 8 bytes give shape {2}. A
        // message can therefore disagree with the sink's port on purpose.
        const TensorDescriptor descriptor{
            "signal/1", {bytes.size() / 4}, DType::Float32, 0, TensorPlacement::Host, 0, 0};
        // Allocated under epoch 9, as is the message id, so the payload belongs to another engine
        // than the sink, which runs at epoch 3.
        TensorLease lease = store.allocate(descriptor, 9);
        // The bytes must be in place before the seal below, which ends writing and hands out the
        // handle that the message carries.
        std::memcpy(lease.mutableBytes().data(), bytes.data(), bytes.size());
        BusMessage message;
        message.id = {9, 4};
        message.connectionId = "wire";
        message.destinationEngine = target;
        message.destinationPort = "samples";
        message.provenance = "artifact-input:src:0";
        message.replayIdentity = "public-system";
        message.payload = lease.seal();
        return WorkItem{transition, time, target, kEpoch, WorkKind::Message, "wire", 0, message};
    }

    // Members are built in this order: the pointer needs the store, and the factory needs the
    // shared state. The constructor body fills that state afterwards, which the factory sees
    // because both hold the same object.
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    TensorStore* storePointer = &store;
    std::shared_ptr<ArtifactIoShared> shared = std::make_shared<ArtifactIoShared>();
    ArtifactIoFactory factory{shared};
};

// Compares floats by their bits. With == a NaN would differ from itself, and -0 would equal 0.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST_F(IoEngineTest, SourcePublishesTheRecordAsASealedTensorAndConsumesItAtCommit) {
    const std::unique_ptr<IEngine> source = started("src");
    const WorkResult result = source->processWork(inputWork(11, 5, 0));

    ASSERT_EQ(result.publications.size(), 1u);
    EXPECT_TRUE(result.wakeups.empty());
    const Publication& publication = result.publications[0];
    EXPECT_EQ(publication.connectionId, "wire");
    EXPECT_EQ(publication.producerTag, std::nullopt);
    // Composed of the input prefix, the engine id and the record's sequence number, here 0.
    EXPECT_EQ(publication.provenance, "artifact-input:src:0");
    EXPECT_EQ(publication.replayIdentity, "public-system");
    const PayloadHandle& handle = publication.payload;
    EXPECT_TRUE(handle.sealed);
    EXPECT_EQ(handle.ownerEpoch, kEpoch);
    EXPECT_EQ(handle.descriptor,
              (TensorDescriptor{"signal/1", {3}, DType::Float32, 0, TensorPlacement::Host, 0, 0}));
    EXPECT_TRUE(store.validate(handle));
    {
        // The view has its own block so that the read has ended before the commit.
        PayloadView view = store.readPayload(handle);
        EXPECT_EQ(std::vector<std::uint8_t>(view.bytes().begin(), view.bytes().end()),
                  bytesOf({0.1f, -2.0f, 3.5f}));
    }

    source->commit(11);
    EXPECT_FALSE(shared->inputPayloads.contains(0));
    EXPECT_TRUE(store.validate(handle));  // it travels with the message now
    // The first number is the time of the work and the second counts one finished transition. The
    // last two tell the roles apart: 0, 1 for a source that published, 1, 0 for a sink that
    // consumed.
    EXPECT_EQ(source->statistics(), (EngineStatistics{5, 1, 0, 1}));
    EXPECT_EQ(source->snapshot(), encodeIoEngineSnapshot({5, 1, 0, 1}));
    // The commit removed the record, so the same time and sequence cannot be published twice, even
    // under a new transition id.
    expectError<std::invalid_argument>([&] { source->processWork(inputWork(12, 5, 0)); },
                                       "artifact input work has no immutable record");
}

TEST_F(IoEngineTest, AbortRetiresTheTensorRestoresStatisticsAndLeavesTheRecordForAnotherTry) {
    const std::unique_ptr<IEngine> source = started("src");
    const PayloadHandle first = source->processWork(inputWork(1, 5, 0)).publications.at(0).payload;
    // If this commit took effect, the record would be gone and the abort below would have nothing
    // to undo.
    source->commit(99);  // another transition's id changes nothing
    source->abort(1);

    EXPECT_FALSE(store.validate(first));
    // The abort must return the tensor's memory, not just make the handle invalid.
    EXPECT_EQ(store.liveBytes(), 0u);
    EXPECT_EQ(source->statistics(), EngineStatistics{});
    EXPECT_TRUE(shared->inputPayloads.contains(0));

    // A new transition id publishes the same record again, which works because the abort kept it
    // in the shared state.
    const WorkResult again = source->processWork(inputWork(2, 5, 0));
    source->commit(2);
    EXPECT_TRUE(store.validate(again.publications.at(0).payload));
    EXPECT_EQ(source->statistics(), (EngineStatistics{5, 1, 0, 1}));
}

// Stopping an engine in the middle of a transition acts like an abort: the tensor is retired and
// the statistics go back.
TEST_F(IoEngineTest, StopDropsAPreparedTransitionAndItsTensor) {
    const std::unique_ptr<IEngine> source = started("src");
    const PayloadHandle produced = source->processWork(inputWork(1, 5, 0)).publications.at(0).payload;
    source->stop();
    EXPECT_FALSE(store.validate(produced));
    EXPECT_EQ(source->statistics(), EngineStatistics{});
    // The transition ended with the stop, so a late commit is ignored and must not consume the
    // record.
    source->commit(1);
    EXPECT_TRUE(shared->inputPayloads.contains(0));
}

TEST_F(IoEngineTest, SourceRefusesRecordsItCannotPublishAndStaysUsable) {
    const std::unique_ptr<IEngine> source = started("src");
    // Record 1 exists and its time matches, so the width is the one thing wrong: two values for a
    // port of three.
    expectError<std::invalid_argument>([&] { source->processWork(inputWork(1, 7, 1)); },
                                       "artifact input width differs from source port");
    expectError<std::invalid_argument>([&] { source->processWork(inputWork(2, 6, 0)); },
                                       "artifact input work has no immutable record");  // wrong time
    expectError<std::invalid_argument>([&] { source->processWork(inputWork(3, 5, 8)); },
                                       "artifact input work has no immutable record");  // no such record
    // A refusal must not leak a tensor, whichever check raised it.
    EXPECT_EQ(store.liveBytes(), 0u);
    EXPECT_EQ(source->statistics(), EngineStatistics{});
    // A refused call must not leave its transition open, or this valid one would be turned away as
    // busy.
    EXPECT_NO_THROW(source->processWork(inputWork(4, 5, 0)));
}

TEST_F(IoEngineTest, SinkKeepsValuesBitExactAndRetiresTheMessageAtCommit) {
    // Values that a conversion or flush to zero would damage: negative zero, the smallest
    // subnormal and a NaN with extra payload bits.
    const std::vector<float> values{-0.0f, std::numeric_limits<float>::denorm_min(),
                                    std::bit_cast<float>(0x7fc12345u)};
    const std::unique_ptr<IEngine> sink = started("out");
    const WorkItem work = messageWork(4, 1000, bytesOf(values));
    EXPECT_EQ(sink->processWork(work), WorkResult{});
    // The read is released before processWork returns, so the values were copied and the commit
    // does not need the tensor's bytes.
    EXPECT_EQ(store.activeReads(), 0u);
    EXPECT_TRUE(shared->outputRecords.empty());  // nothing before commit

    sink->commit(4);
    ASSERT_EQ(shared->outputRecords.size(), 1u);
    const OutputRecord& record = shared->outputRecords[0];
    EXPECT_EQ(record.engine, "out");
    EXPECT_EQ(record.port, "samples");
    EXPECT_EQ(record.connection, "wire");
    EXPECT_EQ(record.modelTime, 1000);
    EXPECT_EQ(record.messageId, (MessageId{9, 4}));
    // The hash is the digest the store put in the sealed handle.
    EXPECT_EQ(record.contentHash, work.message->payload.digest);
    EXPECT_EQ(record.provenance, "artifact-input:src:0");
    EXPECT_EQ(record.run, "public-system");
    // Compared as bytes, because the NaN would make a comparison of the floats fail.
    EXPECT_EQ(bytesOf(record.values), bytesOf(values));
    // The sink ends the message's life: after the commit nobody can read this tensor.
    EXPECT_FALSE(store.validate(work.message->payload));
    EXPECT_EQ(sink->statistics(), (EngineStatistics{1000, 1, 1, 0}));
}

TEST_F(IoEngineTest, SinkFailuresReleaseTheReadAndLeaveTheMessageAlone) {
    const std::unique_ptr<IEngine> sink = started("out");
    // 8 bytes for a port of three floats, which needs 12.
    const WorkItem shortMessage = messageWork(1, 10, bytesOf({1.0f, 2.0f}));
    expectError<std::invalid_argument>([&] { sink->processWork(shortMessage); },
                                       "artifact output byte count mismatch");
    EXPECT_EQ(store.activeReads(), 0u);
    // A sink that fails must not retire the tensor, since the message has not been consumed.
    EXPECT_TRUE(store.validate(shortMessage.message->payload));
    EXPECT_EQ(sink->statistics(), EngineStatistics{});

    // The same work without its message; the other fields still say that it is message work.
    WorkItem noMessage = shortMessage;
    noMessage.message.reset();
    expectError<std::invalid_argument>([&] { sink->processWork(noMessage); },
                                       "artifact output sink requires message work");

    const std::unique_ptr<IEngine> ints = started("ints");
    expectError<std::invalid_argument>(
        [&] {
            // Three floats fill 12 bytes, as three Int32 would, so the byte count fits and the
            // port's type is what gets refused.
            ints->processWork(messageWork(2, 10, bytesOf({1, 2, 3}), "ints"));
        },
        "artifact output sink supports Float32 only");

    // The sink still accepts work after two failures. Its abort drops the prepared output record,
    // so the log stays empty.
    sink->processWork(messageWork(3, 10, bytesOf({1.0f, 2.0f, 3.0f})));
    sink->abort(3);
    EXPECT_TRUE(shared->outputRecords.empty());
    EXPECT_EQ(sink->statistics(), EngineStatistics{});
}

TEST_F(IoEngineTest, LifecycleAndSnapshotRefusals) {
    // Created directly and not through started(), because the first check needs an engine that has
    // not been started.
    std::unique_ptr<IEngine> source = factory.create(shared->definitions.at("src").engine, storePointer);
    expectError<std::logic_error>([&] { source->processWork(inputWork(1, 5, 0)); },
                                  "artifact I/O engine is stopped, stale or busy");
    expectError<std::logic_error>([&] { source->start(0); }, "invalid artifact I/O start");
    source->start(kEpoch);
    // A running engine cannot be started again, not even with a higher epoch.
    expectError<std::logic_error>([&] { source->start(kEpoch + 1); }, "invalid artifact I/O start");
    WorkItem stale = inputWork(1, 5, 0);
    // One epoch ahead of the engine's; the epochs have to be equal, so newer work is refused just
    // like older work.
    stale.engineEpoch = kEpoch + 1;
    expectError<std::logic_error>([&] { source->processWork(stale); },
                                  "artifact I/O engine is stopped, stale or busy");

    // Left uncommitted on purpose: the next calls meet a busy engine.
    source->processWork(inputWork(2, 5, 0));
    // Record 1 also has the wrong width. The busy message shows that the engine's state is checked
    // before the record.
    expectError<std::logic_error>([&] { source->processWork(inputWork(3, 7, 1)); },
                                  "artifact I/O engine is stopped, stale or busy");
    // A well-formed snapshot, refused here because a transition is open; the same bytes are
    // accepted after the commit.
    const std::vector<std::uint8_t> snapshot = encodeIoEngineSnapshot({-4, 2, 3, 4});
    expectError<std::invalid_argument>([&] { source->restore(snapshot); }, "invalid artifact I/O snapshot");
    source->commit(2);

    // 31 of the 32 bytes. The engine is idle now, so the length alone causes the refusal.
    const std::vector<std::uint8_t> truncated(snapshot.begin(), snapshot.end() - 1);
    expectError<std::invalid_argument>([&] { source->restore(truncated); }, "invalid artifact I/O snapshot");
    // The failed restore changed nothing: these are still the numbers of the committed transition.
    EXPECT_EQ(source->statistics(), (EngineStatistics{5, 1, 0, 1}));
    // Restoring replaces the statistics instead of adding to them, and a snapshot taken afterwards
    // gives back the same bytes.
    source->restore(snapshot);
    EXPECT_EQ(source->statistics(), (EngineStatistics{-4, 2, 3, 4}));
    EXPECT_EQ(source->snapshot(), snapshot);
    EXPECT_TRUE(source->executionRecords().empty());

    source->stop();
    expectError<std::logic_error>([&] { source->processWork(inputWork(4, 7, 1)); },
                                  "artifact I/O engine is stopped, stale or busy");
}

TEST(IoEngineSnapshot, IsLittleEndianStatisticsInFieldOrder) {
    // Four 64-bit fields of 8 bytes make 32, so the fields start at bytes 0, 8, 16 and 24.
    const std::vector<std::uint8_t> bytes = encodeIoEngineSnapshot({-2, 0x0102, 3, 0xff00000000000001u});
    ASSERT_EQ(bytes.size(), 32u);
    // -2 in two's complement is fe followed by seven ff. 0x0102 starts at byte 8 with its low
    // byte, 02, and then 01.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10),
              (std::vector<std::uint8_t>{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x01}));
    EXPECT_EQ(bytes[16], 3);
    // The last field shows both ends: its low byte 01 comes first, at 24, and its high byte ff
    // last, at 31.
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(bytes[31], 0xff);
}

TEST_F(IoEngineTest, FactoryDescribesItselfAndNeedsAStoreAndADefinition) {
    const EngineDescriptor descriptor = factory.descriptor();
    EXPECT_EQ(descriptor.identity, "quelna-artifact-io-v1");
    EXPECT_EQ(descriptor.semanticApiVersion, 1u);
    EXPECT_EQ(descriptor.kind, EngineKind::Sync);
    EXPECT_EQ(descriptor.dtypes, std::set<DType>{DType::Float32});
    EXPECT_EQ(descriptor.placements, std::set<std::string>{"host"});
    EXPECT_TRUE(descriptor.descriptorFlag);
    const ProbeEvidence execute{2, "ArtifactIoResolver", 1, "artifact-io-v1"};
    EXPECT_EQ(descriptor.evidence, (std::map<std::string, ProbeEvidence>{{"execute", execute}}));
    EXPECT_EQ(factory.probeCapability("execute"), execute);
    // An unsupported capability gets an answer, not an exception, and does not appear in the
    // descriptor's evidence.
    EXPECT_EQ(factory.probeCapability("replay"), (ProbeEvidence{3, "ArtifactIoResolver", 1, "unsupported"}));

    const std::unique_ptr<IEngine> sink = started("out");
    // An engine describes itself as its factory does, except that the probe evidence stays with
    // the factory.
    EngineDescriptor withoutEvidence = descriptor;
    withoutEvidence.evidence.clear();
    EXPECT_EQ(sink->descriptor(), withoutEvidence);
    EXPECT_EQ(sink->ports(), shared->definitions.at("out").engine.ports);

    TensorStore* noStore = nullptr;
    expectError<std::invalid_argument>([&] { factory.create(shared->definitions.at("out").engine, noStore); },
                                       "artifact I/O requires tensor store");
    // The id is looked up in the shared definitions, so a spec that was never defined there cannot
    // be turned into an engine.
    EXPECT_THROW(factory.create(engine("ghost", {}), storePointer), std::out_of_range);
}

TEST(IoEngineActivePort, NeedsExactlyOnePortOfTheDirection) {
    const EngineSpec both =
        engine("e", {port("a", PortDirection::Input, {1}), port("b", PortDirection::Output, {1})});
    // The input port comes first in the list, so taking the first port would give "a".
    EXPECT_EQ(IoEngine::activePort(both, PortDirection::Output).id, "b");
    const EngineSpec twoOutputs =
        engine("e", {port("a", PortDirection::Output, {1}), port("b", PortDirection::Output, {1})});
    // Two candidates are an error, not a choice of the first one.
    expectError<std::invalid_argument>([&] { IoEngine::activePort(twoOutputs, PortDirection::Output); },
                                       "artifact I/O engine requires exactly one active port");
    // The same spec has no input port, and that case has a message of its own.
    expectError<std::invalid_argument>([&] { IoEngine::activePort(twoOutputs, PortDirection::Input); },
                                       "artifact I/O engine has no active port");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
