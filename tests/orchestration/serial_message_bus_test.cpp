/*
 * Exercises SerialMessageBus through its public calls: single and batched publishing, delivery by
 * model time, withdrawal, drop records and the per-epoch id counters. Small builders assemble a
 * system of producers feeding one consumer, and the fixture supplies sealed payloads from a
 * TensorStore that the bus also consults. A typical test publishes requests, advances the time
 * given to takeNextVisible, then checks ids, reasons and what is still queued. The bus is a
 * copyable, comparable value, and several tests rely on that to drain a copy or to prove that a
 * refused batch changed nothing. Store byte counts show who must retire a payload: the producer
 * after a refusal, the consumer after delivery, the bus for what it drops or withdraws.
 */
#include "orchestration/serial_message_bus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Default epoch shared by payload(), request() and idOf(). They have to agree, because the bus
// refuses a payload whose owner epoch differs from the request's producer epoch.
constexpr std::uint64_t kEpoch = 7;

// Schema and shape here must stay in step with the descriptor in BusTest::payload(). The bus
// compares the two on publish, so changing one alone turns the accepted publishes into refusals.
// The dtype is left at its default, which has to match the Float32 payloads.
PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "vector/1";
    p.shape = {2};
    return p;
}

EngineSpec engine(std::string id, std::vector<PortSpec> ports) {
    EngineSpec e;
    e.id = std::move(id);
    e.configHash = "cfg";
    e.ports = std::move(ports);
    return e;
}

// Each connection built here runs from the source's "out" port to "dst.in", so a test that needs
// another destination overwrites the field afterwards. The delay is added to the request's model
// time: sent at 5 with a delay of 3, a message becomes visible at 8.
ConnectionSpec connection(std::string id, std::string source, OverflowPolicy policy, std::uint64_t capacity,
                          std::int64_t delay = 0) {
    ConnectionSpec c;
    c.id = std::move(id);
    c.from = {std::move(source), "out"};
    c.to = {"dst", "in"};
    c.delayNs = delay;
    c.queueCapacity = capacity;
    c.overflow = policy;
    c.realtimeLossy = true;
    return c;
}

// Producers "src" and "src2" feed "dst" through the given connections.
SystemSpec systemWith(std::vector<ConnectionSpec> connections) {
    SystemSpec spec;
    spec.name = "bus_test";
    spec.engines = {engine("dst", {port("in", PortDirection::Input)}),
                    engine("src", {port("out", PortDirection::Output)}),
                    engine("src2", {port("out", PortDirection::Output)})};
    spec.connections = std::move(connections);
    return spec;
}

// GoogleTest builds a new fixture for each test, so byte counts in the store start afresh. Buses
// are locals of the test bodies and keep a pointer to the store; as a fixture member it outlives
// them.
class BusTest : public ::testing::Test {
protected:
    TensorStore store{{"bus-store", 1 << 20, 1, nullptr}};

    // Allocates two Float32 elements, 8 bytes, owned by the given epoch. The first element alone
    // is written. Sealing turns the lease into the handle that a request carries, and the bus
    // refuses a handle that is not sealed.
    PayloadHandle payload(std::uint64_t epoch = kEpoch, float value = 1.0f) {
        TensorLease lease =
            store.allocate({"vector/1", {2}, DType::Float32, 0, TensorPlacement::Host, 0, 0}, epoch);
        std::memcpy(lease.mutableBytes().data(), &value, sizeof value);
        return lease.seal();
    }

    // Allocates a new payload on each call, even when the request is later refused, so tests that
    // count live bytes must count these calls too. The provenance text names src even for requests
    // sent on src2's connections: the bus takes the source engine from the connection, not from
    // this string.
    PublishRequest request(std::string connectionId, std::int64_t time = 0, std::uint64_t epoch = kEpoch) {
        return {std::move(connectionId), epoch,           time,          std::nullopt,
                "engine:src:cfg",        "orchestration", payload(epoch)};
    }

    // Takes the bus by value and drains the copy, so the caller's queue and delivered memory stay
    // as they were. Passing the largest time makes delayed messages visible as well.
    static std::vector<MessageId> queuedIds(SerialMessageBus bus) {
        std::vector<MessageId> ids;
        while (auto message = bus.takeNextVisible(std::numeric_limits<std::int64_t>::max())) {
            ids.push_back(message->id);
        }
        return ids;
    }
};

MessageId idOf(std::uint64_t counter) {
    return {kEpoch, counter};
}

// Fills a queue of two and checks what a third publish does under the five policies. A dropped
// newcomer still receives an id and uses up a counter value, whereas a blocked one gets neither.
TEST_F(BusTest, OverflowPoliciesAtCapacityTwo) {
    // The id is what the third publish returns, and queued is what remains afterwards in delivery
    // order. For the evicting policies the drop record lists the evicted id first and the incoming
    // one second; DropNewest lists just the incoming one. The hashed text joins the connection id,
    // a number that differs per policy and the third message's counter, as in "c:2:2" for
    // DropOldest.
    const struct {
        OverflowPolicy policy;
        PublishStatus status;
        std::string reason;
        std::optional<MessageId> id;
        std::vector<MessageId> queued;
        std::optional<DropRecord> drop;
    } cases[] = {
        {OverflowPolicy::Block,
         PublishStatus::QueueFull,
         "connection queue is full",
         std::nullopt,
         {idOf(0), idOf(1)},
         std::nullopt},
        {OverflowPolicy::DropNewest,
         PublishStatus::Dropped,
         "drop_newest",
         idOf(2),
         {idOf(0), idOf(1)},
         DropRecord{DropKind::DropNewest, "c", {idOf(2)}, "capacity", stableHash64("c:3:2")}},
        {OverflowPolicy::DropOldest,
         PublishStatus::Accepted,
         "",
         idOf(2),
         {idOf(1), idOf(2)},
         DropRecord{DropKind::DropOldest, "c", {idOf(0), idOf(2)}, "capacity", stableHash64("c:2:2")}},
        // latest and coalesce give up the newest queued message, not the oldest.
        {OverflowPolicy::Latest,
         PublishStatus::Accepted,
         "",
         idOf(2),
         {idOf(0), idOf(2)},
         DropRecord{DropKind::Latest, "c", {idOf(1), idOf(2)}, "capacity", stableHash64("c:1:2")}},
        {OverflowPolicy::Coalesce,
         PublishStatus::Accepted,
         "",
         idOf(2),
         {idOf(0), idOf(2)},
         DropRecord{DropKind::Coalesce, "c", {idOf(1), idOf(2)}, "capacity", stableHash64("c:4:2")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        // A new bus per case restarts the counters at 0, which is why the table can use fixed ids
        // although the cases share one store.
        SerialMessageBus bus(systemWith({connection("c", "src", c.policy, 2)}), &store);
        EXPECT_EQ(bus.publish(request("c", 1)), (PublishResult{PublishStatus::Accepted, idOf(0), ""}));
        EXPECT_EQ(bus.publish(request("c", 2)).id, idOf(1));
        const PublishResult third = bus.publish(request("c", 3));
        EXPECT_EQ(third.status, c.status);
        EXPECT_EQ(third.reason, c.reason);
        EXPECT_EQ(third.id, c.id);
        EXPECT_EQ(bus.pendingCount(), 2u);
        EXPECT_EQ(queuedIds(bus), c.queued);
        if (c.drop) {
            ASSERT_EQ(bus.dropRecords().size(), 1u);
            EXPECT_EQ(bus.dropRecords().front(), *c.drop);
        } else {
            EXPECT_TRUE(bus.dropRecords().empty());
        }
        // block leaves the counter where it was: the next accepted message reuses the value.
        const MessageId next = c.policy == OverflowPolicy::Block ? idOf(2) : idOf(3);
        // Frees a slot first, since under Block a fourth publish would otherwise meet the full
        // queue again and return no id. The queued messages were sent at times 1 to 3, so all are
        // visible at 10.
        bus.takeNextVisible(10);
        EXPECT_EQ(bus.publish(request("c", 4)).id, next);
    }
}

// Sent at 5 over a delay of 3, the message is hidden at 7 and visible at 8, so the time bound is
// inclusive. Peeking leaves it in the queue; taking removes it.
TEST_F(BusTest, MessageBecomesVisibleAfterTheConnectionDelay) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 4, 3)}), &store);
    const PublishRequest sent = request("c", 5);
    ASSERT_EQ(bus.publish(sent).status, PublishStatus::Accepted);
    EXPECT_EQ(bus.nextVisibleTime(), 8);
    EXPECT_FALSE(bus.peekNextVisible(7));
    EXPECT_FALSE(bus.takeNextVisible(7));
    ASSERT_TRUE(bus.peekNextVisible(8));
    EXPECT_EQ(bus.pendingCount(), 1u);

    const std::optional<BusMessage> message = bus.takeNextVisible(8);
    ASSERT_TRUE(message);
    // The fields are positional, so their order must follow BusMessage. The time stored in the
    // message is the visible time 8, not the sending time 5, and the 0 after the empty producer
    // tag is the connection sequence.
    const BusMessage expected{idOf(0),
                              "c",
                              "src",
                              "out",
                              "dst",
                              "in",
                              kEpoch,
                              "vector/1",
                              8,
                              std::nullopt,
                              0,
                              sent.provenance,
                              sent.replayIdentity,
                              sent.payload};
    EXPECT_EQ(*message, expected);
    EXPECT_EQ(bus.pendingCount(), 0u);
    EXPECT_FALSE(bus.nextVisibleTime());
}

TEST_F(BusTest, DeliveryOrderIsVisibleTimeThenConnectionThenSequence) {
    SerialMessageBus bus(systemWith({connection("b", "src", OverflowPolicy::Block, 4),
                                     connection("a", "src", OverflowPolicy::Block, 4, 1)}),
                         &store);
    // visible: b@1 seq0, b@2 seq1, a@2 seq0, b@2 seq2, a@1 seq1 (published at 0)
    bus.publish(request("b", 1));
    bus.publish(request("b", 2));
    bus.publish(request("a", 1));
    bus.publish(request("b", 2));
    bus.publish(request("a", 0));
    // Connection "b" is declared first, yet "a" wins ties, so ranking goes by id and not by
    // declaration. Time outranks sequence: the second message on "a", sent at 0 and visible at 1,
    // leaves before the first, visible at 2. Sequence decides just between messages of one
    // connection with equal times, as for b's 1 and 2.
    std::vector<std::pair<std::string, std::uint64_t>> order;
    while (auto message = bus.takeNextVisible(100)) {
        order.emplace_back(message->connectionId, message->connectionSequence);
    }
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"a", 1}, {"b", 0}, {"a", 0}, {"b", 1}, {"b", 2}};
    EXPECT_EQ(order, expected);
}

// Starts from a valid request and spoils one thing per case, so the reason can be tied to that
// change. A refusal returns no id and queues nothing. Epoch 0 has no reason of its own here: the
// payload belongs to epoch 7, so the owner mismatch is reported.
TEST_F(BusTest, PublishRefusals) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 4, 1)}), &store);
    const std::string long255(255, 'p');
    const std::string long256(256, 'p');
    const struct {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing. It also means a
        // case cannot refer to locals such as long256, so the strings are built in place.
        void (*alter)(PublishRequest&);
        const char* reason;
    } cases[] = {
        {"connection", [](PublishRequest& r) { r.connectionId = "nope"; }, "unknown connection"},
        {"epoch 0", [](PublishRequest& r) { r.producerEpoch = 0; },
         "payload owner epoch differs from producer epoch"},
        {"owner", [](PublishRequest& r) { r.producerEpoch = 8; },
         "payload owner epoch differs from producer epoch"},
        {"unsealed", [](PublishRequest& r) { r.payload.sealed = false; },
         "payload must be sealed before publish"},
        {"no store", [](PublishRequest& r) { r.payload.storeId.clear(); },
         "payload handle has no store or generation"},
        {"generation 0", [](PublishRequest& r) { r.payload.generation = 0; },
         "payload handle has no store or generation"},
        {"stale", [](PublishRequest& r) { ++r.payload.digest; },
         "payload handle is stale, foreign or not sealed in its tensor store"},
        {"provenance", [](PublishRequest& r) { r.provenance.assign(256, 'p'); },
         "message metadata exceeds bounded alpha.1 limit"},
        {"replay", [](PublishRequest& r) { r.replayIdentity.assign(256, 'r'); },
         "message metadata exceeds bounded alpha.1 limit"},
        {"negative time", [](PublishRequest& r) { r.modelTime = -1; }, "invalid or overflowing model time"},
        {"overflowing time",
         [](PublishRequest& r) { r.modelTime = std::numeric_limits<std::int64_t>::max(); },
         "invalid or overflowing model time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishRequest r = request("c", 1);
        c.alter(r);
        EXPECT_EQ(bus.publish(r), (PublishResult{PublishStatus::Rejected, std::nullopt, c.reason}));
    }
    EXPECT_EQ(bus.pendingCount(), 0u);

    // Both limits are met exactly: the largest time minus 1 plus the delay of 1 still fits, and
    // 255 characters are allowed for provenance and replay identity. One more character is
    // refused.
    PublishRequest limit = request("c", std::numeric_limits<std::int64_t>::max() - 1);
    limit.provenance = long255;
    limit.replayIdentity = long255;
    EXPECT_EQ(bus.publish(limit).status, PublishStatus::Accepted);
    limit.provenance = long256;
    EXPECT_EQ(bus.publish(limit).reason, "message metadata exceeds bounded alpha.1 limit");
}

// With a null store, handles are not looked up, so the test can edit the store id and descriptor
// freely and reach the length and port checks. The store id has the same 255-character limit as
// the other metadata.
TEST_F(BusTest, StoreIdLengthAndPortTypingAreCheckedWithoutAStore) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 4)}), nullptr);
    PublishRequest r = request("c");
    r.payload.storeId.assign(255, 's');  // not checked against the store: there is none
    EXPECT_EQ(bus.publish(r).status, PublishStatus::Accepted);
    r.payload.storeId.assign(256, 's');
    EXPECT_EQ(bus.publish(r).reason, "message metadata exceeds bounded alpha.1 limit");

    const struct {
        void (*alter)(TensorDescriptor&);
    } mismatches[] = {{[](TensorDescriptor& d) { d.schema = "other/1"; }},
                      {[](TensorDescriptor& d) { d.shape = {3}; }},
                      {[](TensorDescriptor& d) { d.dtype = DType::Float64; }}};
    // One mismatch each in schema, shape and dtype is enough for a refusal, and the three share a
    // single reason text.
    for (const auto& m : mismatches) {
        PublishRequest typed = request("c");
        m.alter(typed.payload.descriptor);
        EXPECT_EQ(bus.publish(typed).reason, "payload schema/shape/dtype differs from resolved source port");
    }
    PublishRequest relaid = request("c");
    relaid.payload.descriptor.layout = 1;  // layout and placement are not the port's business
    EXPECT_EQ(bus.publish(relaid).status, PublishStatus::Accepted);
}

// When a connection goes through an adapter, the payload must match the adapter's output instead
// of the source engine's port. Here src.out is "vector/1" with shape {2}, the adapter yields
// "wide/1" with shape {3}, and the delivered message carries the latter schema while still naming
// src as its source.
TEST_F(BusTest, ConnectionThroughAnAdapterCarriesTheAdapterOutput) {
    PortSpec wide = port("in", PortDirection::Input);
    wide.schema = "wide/1";
    wide.shape = {3};
    AdapterSpec adapter;
    adapter.id = "widen";
    adapter.kind = AdapterKind::Linear;
    adapter.input = port("in", PortDirection::Input);
    adapter.output = wide;
    adapter.output.id = "out";
    adapter.output.direction = PortDirection::Output;
    adapter.configHash = "cfg";
    adapter.weightHash = "weights";
    SystemSpec spec = systemWith({});
    spec.engines.push_back(engine("wide", {wide}));
    spec.adapters = {adapter};
    ConnectionSpec through = connection("c", "src", OverflowPolicy::Block, 2);
    through.to = {"wide", "in"};
    through.through = "widen";
    spec.connections = {through};
    SerialMessageBus bus(spec, &store);

    EXPECT_EQ(bus.publish(request("c")).reason,
              "payload schema/shape/dtype differs from resolved source port");
    // The payload must be owned by kEpoch, because request("c") below publishes under that epoch.
    // Its contents are left unwritten, as the test compares just the type information.
    TensorLease lease =
        store.allocate({"wide/1", {3}, DType::Float32, 0, TensorPlacement::Host, 0, 0}, kEpoch);
    PublishRequest adapted = request("c");
    adapted.payload = lease.seal();
    ASSERT_EQ(bus.publish(adapted).status, PublishStatus::Accepted);
    const std::optional<BusMessage> message = bus.takeNextVisible(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->schema, "wide/1");
    EXPECT_EQ(message->sourceEngine, "src");
    EXPECT_EQ(message->destinationEngine, "wide");
}

// The overflow check concerns the sum of time and delay, not the time alone: the maximum is
// accepted on "now" with delay 0 and refused on "later", where 1 would be added.
TEST_F(BusTest, LargestModelTimeFitsOnlyWithoutDelay) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    SerialMessageBus bus(systemWith({connection("now", "src", OverflowPolicy::Block, 2),
                                     connection("later", "src", OverflowPolicy::Block, 2, 1)}),
                         &store);
    EXPECT_EQ(bus.publish(request("later", kMax)).reason, "invalid or overflowing model time");
    EXPECT_EQ(bus.publish(request("now", kMax)).status, PublishStatus::Accepted);
    EXPECT_EQ(bus.nextVisibleTime(), kMax);
}

// An epoch has one owning engine, and an engine's epoch may not go backwards. Ids count from 0
// within an epoch, so src2 starts at (4, 0) and the restarted src at (5, 0). The last refusal is
// "stale" and not "already owned" because src2 has itself moved on to 4.
TEST_F(BusTest, ProducerEpochsBelongToOneEngine) {
    SerialMessageBus bus(systemWith({connection("one", "src", OverflowPolicy::Block, 4),
                                     connection("two", "src2", OverflowPolicy::Block, 4)}),
                         &store);
    ASSERT_EQ(bus.publish(request("one", 0, 3)).status, PublishStatus::Accepted);
    EXPECT_EQ(bus.publish(request("one", 0, 2)).reason, "stale producer epoch");
    EXPECT_EQ(bus.publish(request("two", 0, 3)).reason, "producer epoch is already owned by another engine");
    EXPECT_EQ(bus.publish(request("two", 0, 4)).id, (MessageId{4, 0}));
    // A restarted engine moves to a new epoch; its old one is free for nobody else while messages carry it.
    EXPECT_EQ(bus.publish(request("one", 0, 5)).id, (MessageId{5, 0}));
    EXPECT_EQ(bus.publish(request("two", 0, 3)).reason, "stale producer epoch");
}

TEST_F(BusTest, RefusedBatchLeavesTheBusExactlyAsBefore) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::DropOldest, 2),
                                     connection("d", "src2", OverflowPolicy::Block, 1)}),
                         &store);
    bus.publish(request("c", 1, 3));
    bus.publish(request("c", 2, 3));
    bus.publish(request("d", 1, 4));
    // The copy is the reference for the equality checks below, so a refused batch has to undo its
    // evictions, epoch moves, counters and drop records, not merely its queue entries.
    const SerialMessageBus before = bus;
    // Three queued payloads of 8 bytes are live here. The two refused batches add six more, and
    // the bus must not retire those, as a refusal leaves them with the caller.
    const std::uint64_t liveBefore = store.liveBytes();

    // The first two evict and move src to epoch 5; the third meets a full block queue.
    const PublishRequest batch[] = {request("c", 3, 5), request("c", 4, 5), request("d", 3, 4)};
    EXPECT_EQ(bus.publishBatch(batch),
              (BatchPublishResult{PublishStatus::QueueFull, {}, "connection queue is full"}));
    EXPECT_TRUE(bus == before);

    // Here the first advances epoch 3's existing counter.
    const PublishRequest rejected[] = {request("c", 3, 3), request("c", 4, 5), request("x", 4, 5)};
    EXPECT_EQ(bus.publishBatch(rejected).reason, "unknown connection");
    EXPECT_TRUE(bus == before);
    bus.takeNextVisible(0);  // nothing visible; still lets deferred retirements run
    EXPECT_EQ(store.liveBytes(),
              liveBefore + 6 * 8);  // the refused batches' payloads stay with their producer

    const PublishRequest accepted[] = {request("c", 3, 5), request("c", 4, 5), request("d", 3, 4)};
    EXPECT_EQ(bus.publishBatch({}), (BatchPublishResult{PublishStatus::Accepted, {}, ""}));
    EXPECT_TRUE(bus == before);
    // Empties the Block queue of "d", the obstacle that refused the first batch. The withdrawn id
    // is not reissued: the next message in epoch 4 gets (4, 1).
    bus.withdraw({4, 0});
    const BatchPublishResult done = bus.publishBatch(accepted);
    EXPECT_EQ(done, (BatchPublishResult{PublishStatus::Accepted, {{5, 0}, {5, 1}, {4, 1}}, ""}));
    // The accepted batch evicts both older messages on "c", (3, 0) and (3, 1), giving one record
    // each. The refused batches' evictions have left none behind.
    EXPECT_EQ(bus.dropRecords().size(), 2u);
}

// A drop counts as success within a batch, unlike a full Block queue, which refuses the whole
// batch. The first message is queued, the other two are dropped, and all three get ids. The record
// for the third replaces that of the second.
TEST_F(BusTest, BatchWithDroppedMessagesStillSucceeds) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::DropNewest, 1)}), &store);
    const PublishRequest batch[] = {request("c"), request("c"), request("c")};
    EXPECT_EQ(bus.publishBatch(batch),
              (BatchPublishResult{PublishStatus::Accepted, {idOf(0), idOf(1), idOf(2)}, ""}));
    EXPECT_EQ(bus.pendingCount(), 1u);
    EXPECT_EQ(bus.dropRecords().size(), 1u);  // bounded by the aggregate capacity of 1
    EXPECT_EQ(bus.dropRecords().back().messageIds, std::vector<MessageId>{idOf(2)});
}

// withdraw returns 0 when it removes a queued message, 1 when the message was already delivered
// and is still remembered, and 2 when the id is not known, be it withdrawn before or forgotten.
// The memory of deliveries holds as many ids as the aggregate capacity, here 2 + 1 = 3.
TEST_F(BusTest, WithdrawAndBoundedDeliveredMemory) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 2),
                                     connection("d", "src2", OverflowPolicy::Block, 1)}),
                         &store);
    ASSERT_EQ(bus.aggregateCapacity(), 3u);
    bus.publish(request("c", 0, 3));
    bus.publish(request("c", 1, 3));
    EXPECT_EQ(bus.withdraw({3, 1}), 0);
    EXPECT_EQ(bus.pendingCount(), 1u);
    EXPECT_EQ(bus.withdraw({3, 1}), 2);
    ASSERT_TRUE(bus.takeNextVisible(0));
    EXPECT_EQ(bus.withdraw({3, 0}), 1);

    // Three later deliveries push the first one out of the delivered memory.
    for (std::int64_t t = 1; t <= 3; ++t) {
        bus.publish(request("d", t, 4));
        bus.takeNextVisible(t);
        EXPECT_EQ(bus.withdraw({3, 0}), t < 3 ? 1 : 2);
    }
    // The memory now holds (4, 0), (4, 1) and (4, 2), so the oldest of these is still recognised
    // as delivered.
    EXPECT_EQ(bus.withdraw({4, 0}), 1);

    // Epoch 3 is no longer referenced, but src still owns it: its counter stays.
    EXPECT_EQ(bus.publish(request("c", 4, 3)).id, (MessageId{3, 2}));
}

// The counter of an epoch lasts while its owner uses it or a queued or remembered message carries
// it. The aggregate capacity is 2, so the memory holds two deliveries, and a third removes the
// last trace of epoch 3.
TEST_F(BusTest, ForgottenEpochCountsFromZeroAgain) {
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 1),
                                     connection("d", "src2", OverflowPolicy::Block, 1)}),
                         &store);
    bus.publish(request("c", 0, 3));
    bus.takeNextVisible(0);
    bus.publish(request("c", 1, 5));  // src restarts under epoch 5; epoch 3 lives on in the delivered memory
    bus.takeNextVisible(1);
    bus.publish(request("c", 2, 5));

    // Branches the same state in two. In this copy (3, 0) is still remembered, so src2 may take up
    // epoch 3, which src has left, but has to continue at (3, 1). In the original, after one more
    // delivery, the same request starts again at (3, 0).
    SerialMessageBus remembering = bus;
    EXPECT_EQ(remembering.publish(request("d", 2, 3)).id, (MessageId{3, 1}));

    bus.takeNextVisible(2);  // the third delivery pushes (3, 0) out, and nothing uses epoch 3 any more
    EXPECT_EQ(bus.withdraw({3, 0}), 2);
    EXPECT_EQ(bus.publish(request("d", 2, 3)).id, (MessageId{3, 0}));
}

// The delivery that pushes an old id of an epoch out of the delivered memory may itself carry that
// epoch: the epoch is then still in use, so its counter stays and no remembered id is handed out twice.
TEST_F(BusTest, DeliveryThatForgetsAnIdOfItsOwnEpochKeepsTheCounter) {
    // Three queues of one slot give a delivered memory of three. The second connection from src is
    // needed because (3, 1) occupies "c" while epoch 4 messages are sent.
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Block, 1),
                                     connection("c2", "src", OverflowPolicy::Block, 1),
                                     connection("d", "src2", OverflowPolicy::Block, 1)}),
                         &store);
    bus.publish(request("c", 0, 3));
    bus.takeNextVisible(0);
    bus.publish(request("c", 1, 3));  // (3, 1), visible at 1
    for (int i = 0; i < 2; ++i) {     // src moves on to epoch 4; two deliveries fill the memory
        bus.publish(request("c2", 0, 4));
        bus.takeNextVisible(0);
    }
    // The memory holds (3, 0), (4, 0) and (4, 1) at this point, so recording (3, 1) forces (3, 0)
    // out. The new id must count as a use of epoch 3 before the bus decides whether to forget the
    // epoch; otherwise the counter would restart and (3, 1) could be issued a second time.
    ASSERT_EQ(bus.takeNextVisible(1)->id, (MessageId{3, 1}));  // pushes (3, 0) out
    EXPECT_EQ(bus.withdraw({3, 0}), 2);
    EXPECT_EQ(bus.withdraw({3, 1}), 1);

    // Another engine may take up epoch 3, but it continues after the remembered (3, 1).
    EXPECT_EQ(bus.publish(request("d", 2, 3)).id, (MessageId{3, 2}));
}

// Accepting a publish passes the duty to retire the payload to the bus, and delivery passes it on
// to the consumer. Each policy sends 101 payloads through a queue of two, so one that was not
// retired would show up in the live bytes.
TEST_F(BusTest, PayloadsOfDroppedAndWithdrawnMessagesAreRetired) {
    const OverflowPolicy lossy[] = {OverflowPolicy::DropOldest, OverflowPolicy::DropNewest,
                                    OverflowPolicy::Latest, OverflowPolicy::Coalesce};
    for (const OverflowPolicy policy : lossy) {
        SCOPED_TRACE(static_cast<int>(policy));
        SerialMessageBus bus(systemWith({connection("c", "src", policy, 2)}), &store);
        for (std::int64_t t = 0; t < 50; ++t) {
            const PublishRequest batch[] = {request("c", t), request("c", t)};
            ASSERT_EQ(bus.publishBatch(batch).status, PublishStatus::Accepted);
        }
        bus.publish(request("c", 50));
        // Nothing has been delivered yet, so the oldest queued message is withdrawn with result 0.
        // Its payload is retired by the bus and does not reach the consumer loop below.
        EXPECT_EQ(bus.withdraw(bus.peekNextVisible(100)->id), 0);
        // The consumer retires what it is handed; the bus retired the rest.
        while (auto message = bus.takeNextVisible(100)) {
            store.retirePayload(message->payload);
        }
        EXPECT_EQ(store.liveBytes(), 0u);
        // The store is shared by the four policies, so the bound covers about 400 allocations in
        // total.
        EXPECT_LE(store.slots().size(), 6u);  // slots were recycled, not piled up
    }
}

// The bus reuses the storage of delivered, evicted and undone messages for later ones: nothing of an
// earlier message may show through in a later one.
TEST_F(BusTest, EveryDeliveredMessageCarriesOnlyItsOwnFields) {
    const std::string longD = "z-connection-id-longer-than-short-strings";  // ranked after "c"
    // "c" holds one message, so the second of each pair evicts the first. The other connection
    // needs capacity 3: with a delay of 2, the messages sent at t - 2, t - 1 and t are queued
    // together before the oldest is taken, and a smaller Block queue would refuse the batch.
    SerialMessageBus bus(systemWith({connection("c", "src", OverflowPolicy::Latest, 1),
                                     connection(longD, "src2", OverflowPolicy::Block, 3, 2)}),
                         &store);
    std::vector<PublishRequest> sentD;
    for (std::int64_t t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        // Alternates between set and empty tags and between long and short strings, with opposite
        // tag parity on the two connections. A leftover value would therefore differ from the
        // expected one; the evicted message's tag, 100 + t, cannot equal a kept tag, which is at
        // most 7.
        const bool odd = t % 2 == 1;
        PublishRequest evicted = request("c", t, 3);
        evicted.producerTag = 100 + t;
        evicted.provenance = std::string(40, 'e');
        PublishRequest kept = request("c", t, 3);
        kept.producerTag = odd ? std::optional<std::uint64_t>(t) : std::nullopt;
        kept.provenance = odd ? std::string(30, 'p') : "short";
        kept.replayIdentity = odd ? "r" : std::string(20, 'r');
        PublishRequest d = request(longD, t, 4);
        d.producerTag = odd ? std::nullopt : std::optional<std::uint64_t>(t);
        d.provenance = odd ? "engine:src2" : std::string(50, 'd');
        const PublishRequest batch[] = {evicted, kept, d};
        ASSERT_EQ(bus.publishBatch(batch).status, PublishStatus::Accepted);
        sentD.push_back(d);

        // Evicts and enqueues again before it is refused and undone.
        const SerialMessageBus before = bus;
        const PublishRequest refusedBatch[] = {request("c", t, 3), request("nope", t, 3)};
        ASSERT_EQ(bus.publishBatch(refusedBatch).reason, "unknown connection");
        ASSERT_TRUE(bus == before);

        // Two messages per round are sent on "c" and the first is evicted, so the kept one has
        // counter and sequence 2t + 1: 1, 3, 5 and so on. This holds just because the refused
        // batch gives back the counter value it used.
        const auto c = static_cast<std::uint64_t>(2 * t + 1);
        const BusMessage expectedC{{3, c},
                                   "c",
                                   "src",
                                   "out",
                                   "dst",
                                   "in",
                                   3,
                                   "vector/1",
                                   t,
                                   kept.producerTag,
                                   c,
                                   kept.provenance,
                                   kept.replayIdentity,
                                   kept.payload};
        EXPECT_EQ(bus.takeNextVisible(t), expectedC);
        // The delay of 2 means nothing arrives on the long-named connection in rounds 0 and 1.
        // From then on, round t delivers the message sent in round t - 2. It comes after the one
        // on "c" because both are visible at t and "c" sorts first.
        if (t >= 2) {
            const PublishRequest& sent = sentD[static_cast<std::size_t>(t - 2)];
            const auto n = static_cast<std::uint64_t>(t - 2);
            const BusMessage expectedD{{4, n},
                                       longD,
                                       "src2",
                                       "out",
                                       "dst",
                                       "in",
                                       4,
                                       "vector/1",
                                       t,
                                       sent.producerTag,
                                       n,
                                       sent.provenance,
                                       sent.replayIdentity,
                                       sent.payload};
            EXPECT_EQ(bus.takeNextVisible(t), expectedD);
        }
        EXPECT_FALSE(bus.takeNextVisible(t));
    }
}

// A system without connections is valid and has capacity 0; it refuses every publish as an unknown
// connection. A zero capacity and an overflowing sum of capacities make the constructor throw,
// with different exception types.
TEST_F(BusTest, ConstructionChecksCapacitiesAndConnections) {
    SerialMessageBus empty(systemWith({}), &store);
    EXPECT_EQ(empty.aggregateCapacity(), 0u);
    EXPECT_EQ(empty.publish(request("c")).reason, "unknown connection");

    ConnectionSpec unbounded = connection("c", "src", OverflowPolicy::Block, 0);
    // Written as try and catch so that the message text can be compared as well as the type.
    // FAIL() ends the test if construction succeeds.
    try {
        SerialMessageBus bus(systemWith({unbounded}), &store);
        FAIL() << "invalid spec accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(),
            "connection.c (src.out -> dst.in): queue capacity must be explicit, finite and positive");
    }

    // This is 2^63: it fits on its own, but two of them sum to 2^64, which wraps to 0 in 64 bits.
    // An unchecked sum would thus look like an empty bus.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
    try {
        SerialMessageBus bus(systemWith({connection("a", "src", OverflowPolicy::Block, huge),
                                         connection("b", "src", OverflowPolicy::Block, huge)}),
                             &store);
        FAIL() << "capacity overflow accepted";
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(), "aggregate queue capacity overflow");
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
