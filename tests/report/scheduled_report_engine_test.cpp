/*
 * Tests how ScheduledReportEngine queues report deliveries, publishes them when scheduled work
 * names them, and forwards other work to the inner engine it owns. The fixture joins a FakeInner
 * and a TensorStore to an engine; delivery() makes what enters the queue, and work() makes the
 * item that runs it, matched by label. Processing prepares a transition, which must be settled,
 * usually by a commit or abort with the same id, before further work, a snapshot or a restore. The
 * snapshot tests edit bytes at computed offsets, so they depend on the exact serialized layout.
 */
#include "report/scheduled_report_engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/error_text.hpp"
#include "support/null_engine.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;

constexpr const char* kRoute = "narrator_to_cortex";

// The fixed shape of four values is what a delivery's modality has to fill; three values are
// refused when scheduled. The dtype parameter lets a test declare a route that is not Float32.
PortSpec port(std::string id, PortDirection direction, DType dtype = DType::Float32) {
    PortSpec spec;
    spec.id = std::move(id);
    spec.direction = direction;
    spec.schema = "advice/1";
    spec.shape = {4};
    spec.dtype = dtype;
    return spec;
}

// The wrapper and FakeInner both take their ports from here, which makes them match; the
// constructor refuses an inner engine whose ports differ.
EngineSpec narratorSpec() {
    EngineSpec spec;
    spec.id = "narrator";
    spec.kind = EngineKind::Transformer;
    spec.ports = {port("state", PortDirection::Input), port("proposal", PortDirection::Output)};
    return spec;
}

// The transformer's own engine: it logs the work it is given and keeps one opaque state blob, which
// snapshot and restore carry.
class FakeInner final : public Testing::NullEngine {
public:
    FakeInner() : NullEngine({"inner", 1, EngineKind::Transformer, {}, {}, {}, {}, false}, narratorSpec().ports) {}
    void start(std::uint64_t epoch) override { epoch_ = epoch; }
    void stop() noexcept override { ++stops; }
    WorkResult processWork(const WorkItem& item) override {
        // Throws before logging the item, so a failed call leaves no trace in work. The flag stays
        // set until a test clears it.
        if (failWork) {
            throw std::runtime_error("inner work failed");
        }
        work.push_back(item);
        return {};
    }
    void commit(std::uint64_t id) override { commits.push_back(id); }
    void abort(std::uint64_t id) override { aborts.push_back(id); }
    std::vector<std::uint8_t> snapshot() const override { return state; }
    void restore(std::span<const std::uint8_t> bytes) override {
        // Counts the call before it can fail, so refused restores are counted too. A refusal
        // leaves state untouched and uses up one of failRestores: with 1, the first call throws
        // and the second succeeds.
        ++restores;
        if (failRestores > 0) {
            --failRestores;
            throw std::invalid_argument("inner restore failed");
        }
        state.assign(bytes.begin(), bytes.end());
    }
    const EngineStatistics& statistics() const override { return stats; }
    const std::vector<ExecutionRecord>& executionRecords() const override { return records; }

    using NullEngine::ports_;
    std::uint64_t epoch_ = 0;
    std::vector<WorkItem> work;
    std::vector<std::uint64_t> commits;
    std::vector<std::uint64_t> aborts;
    std::vector<std::uint8_t> state = std::vector<std::uint8_t>(3, 7);
    EngineStatistics stats;
    std::vector<ExecutionRecord> records;
    int stops = 0;
    int restores = 0;
    int failRestores = 0;
    bool failWork = false;
};

// The proposal has source state 10 and expiry 20: work at 9 is refused as too early, work at 15 or
// 20 publishes, and work at 21 finds it expired. The default modality has the four values that
// port() declares.
ReportDelivery delivery(std::string id, std::vector<float> modality = {1, 0, 0, 0.5F},
                        std::string connection = kRoute) {
    CognitiveProposal proposal{std::move(id), "steer", "yes", 0.5, 10, 20, "abc"};
    ReportAcceptance acceptance;
    acceptance.state = ReportState::Delivered;
    acceptance.proposal = proposal;
    acceptance.injection = ProposalInjection{proposal, false, std::move(modality)};
    return ReportDelivery{std::move(connection), std::move(acceptance)};
}

class ScheduledReportEngineTest : public ::testing::Test {
protected:
    ScheduledReportEngineTest() { remake(); }

    // Replaces the engine and its inner engine but keeps the store and the transition counter, so
    // ids go on rising across a remake. The raw inner pointer is taken before ownership moves to
    // the engine and is valid until the next remake.
    void remake(std::uint64_t capacity = 1024) {
        auto owned = std::make_unique<FakeInner>();
        inner = owned.get();
        engine = std::make_unique<ScheduledReportEngine>(
            narratorSpec(), std::move(owned), &store,
            ReportRoutes{{kRoute, port("proposal", PortDirection::Output)}}, capacity);
        engine->start(3);
    }

    // Gives each item a fresh transition id, starting at 1, and the same 3 that remake passes to
    // start. The item is built before processWork can throw, so a refused call still uses up an
    // id.
    WorkItem work(std::int64_t time, std::string label = "public-report:p1", WorkKind kind = WorkKind::Root) {
        return WorkItem{++transition, time, "narrator", 3, kind, std::move(label), 0, std::nullopt};
    }

    // Declared before engine, so it is destroyed after the engine that was given its address.
    TensorStore store{TensorStoreConfig{"test", 1 << 16, 1, nullptr}};
    FakeInner* inner = nullptr;
    std::unique_ptr<ScheduledReportEngine> engine;
    std::uint64_t transition = 0;
};

TEST_F(ScheduledReportEngineTest, RefusesBadDeliveriesAndMisplacedWorkInCheckOrder) {
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string error;
    };
    auto noInjection = delivery("p1");
    noInjection.acceptance.injection.reset();
    // Each case breaks one condition and keeps the earlier ones valid, so the expected text
    // identifies the check that answered.
    const std::vector<Case> cases = {
        {"no injection", [&] { engine->scheduleDelivery(noInjection); },
         "only a live report delivery can be scheduled"},
        {"undeclared route",
         [this] {
             engine->scheduleDelivery(delivery("p1", {1, 0, 0, 1}, "other"));
         },
         "report delivery uses an undeclared transformer route"},
        {"three values for [4]",
         [this] {
             engine->scheduleDelivery(delivery("p1", {1, 0, 1}));
         },
         "report modality does not match its declared output port"},
        {"NaN",
         [this] {
             // Four values on a declared route pass the route and length checks, which leaves the
             // finiteness check to refuse the delivery.
             engine->scheduleDelivery(delivery("p1", {1, 0, std::nanf(""), 1}));
         },
         "report modality contains a non-finite value"},
        {"queued twice",
         [this] {
             // The first call succeeds and the second fails on the same proposal id, so one
             // delivery stays queued. That is why the loop below allows a queue of up to one.
             engine->scheduleDelivery(delivery("p1"));
             engine->scheduleDelivery(delivery("p1"));
         },
         "report delivery is already queued"},
        {"message work",
         [this] {
             engine->scheduleDelivery(delivery("p1"));
             // The label names a queued delivery but the kind is Message, so the item is refused
             // and not forwarded. A Message item whose label is not queued does go inward, as a
             // later test shows.
             engine->processWork(work(15, "public-report:p1", WorkKind::Message));
         },
         "report delivery requires explicit scheduled work"},
        {"before the source state",
         [this] {
             engine->scheduleDelivery(delivery("p1"));
             engine->processWork(work(9));
         },
         "report delivery precedes its source state"},
    };
    for (const Case& c : cases) {
        // A fresh engine per case keeps a delivery queued by one case from making the next a
        // duplicate. The statistics must stay at zero because refused work is not counted.
        remake();
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { c.action(); }), c.error) << c.name;
        EXPECT_LE(engine->queuedDeliveries(), 1U) << c.name;
        EXPECT_EQ(engine->statistics(), EngineStatistics{}) << c.name;
    }

    // p1 and p2 fill a capacity of 2. p3 is a new id, so it fails on capacity and not as a
    // duplicate, and with overflow_error instead of invalid_argument.
    remake(2);
    engine->scheduleDelivery(delivery("p1"));
    engine->scheduleDelivery(delivery("p2"));
    EXPECT_EQ(errorOf<std::overflow_error>([&] { engine->scheduleDelivery(delivery("p3")); }),
              "scheduled report queue capacity exhausted");
}

TEST_F(ScheduledReportEngineTest, TheQueueHoldsAtMostItsCapacity) {
    // Ids 0 to 1023 fill remake's default capacity exactly. The next id is new as well, and its
    // refusal must leave the count at 1024.
    for (int i = 0; i < 1024; ++i) {
        engine->scheduleDelivery(delivery(std::to_string(i)));
    }
    EXPECT_EQ(errorOf<std::overflow_error>([&] { engine->scheduleDelivery(delivery("1024")); }),
              "scheduled report queue capacity exhausted");
    EXPECT_EQ(engine->queuedDeliveries(), 1024U);
}

TEST_F(ScheduledReportEngineTest, WorkNotQueuedReachesTheInnerEngineAndItsCommit) {
    // p1 stays queued through the whole test: the items forwarded below carry other labels, and
    // the one item that names p1 is refused because a transition is still open.
    engine->scheduleDelivery(delivery("p1"));
    const WorkItem message = work(4, "narrator-input", WorkKind::Message);
    EXPECT_TRUE(engine->processWork(message).publications.empty());
    ASSERT_EQ(inner->work.size(), 1U);
    EXPECT_EQ(inner->work[0], message);
    // Forwarded work is prepared work: nothing else runs until it is settled.
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(work(15)); }),
              "scheduled report engine is stopped, stale or already preparing work");
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->snapshot(); }),
              "cannot snapshot scheduled report engine during prepared work");
    engine->commit(message.transitionId);
    EXPECT_EQ(inner->commits, std::vector<std::uint64_t>{message.transitionId});

    const WorkItem aborted = work(5, "public-root:narrator");
    engine->processWork(aborted);
    engine->abort(aborted.transitionId);
    EXPECT_EQ(inner->aborts, std::vector<std::uint64_t>{aborted.transitionId});

    inner->failWork = true;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { engine->processWork(work(6, "other")); }),
              "inner work failed");
    EXPECT_NO_THROW(engine->snapshot());  // the failed forward left nothing prepared

    // A stop drops a forwarded transition, so a late commit does not go inward.
    inner->failWork = false;
    const WorkItem dropped = work(7, "other");
    engine->processWork(dropped);
    engine->stop();
    engine->commit(dropped.transitionId);
    // The one commit is still that of the first message. The stop dropped the open transition but
    // left the scheduled queue alone, so p1 remains.
    EXPECT_EQ(inner->commits.size(), 1U);
    EXPECT_EQ(engine->queuedDeliveries(), 1U);
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->processWork(work(8, "other")); }),
              "scheduled report engine is stopped, stale or already preparing work");
    // A stopped engine can start again with another epoch, but a second start with no stop between
    // them is refused.
    engine->start(4);
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->start(5); }),
              "scheduled report engine already started");
}

TEST_F(ScheduledReportEngineTest, ADeliveryAtItsExpiryPublishesItsModalityAndIsConsumedOnCommit) {
    const std::vector<float> modality{1, 0, 0, 0.5F};
    EXPECT_EQ(engine->scheduleDelivery(delivery("p1", modality)), "public-report:p1");
    // Time 20 equals the expiry that delivery() sets; the limit is inclusive, so this still
    // publishes.
    const WorkItem item = work(20);
    const WorkResult result = engine->processWork(item);
    ASSERT_EQ(result.publications.size(), 1U);
    EXPECT_TRUE(result.wakeups.empty());
    const Publication& publication = result.publications[0];
    EXPECT_EQ(publication.connectionId, kRoute);
    EXPECT_EQ(publication.provenance, "report:p1:abc");
    EXPECT_EQ(publication.replayIdentity, "public-report");
    EXPECT_FALSE(publication.producerTag.has_value());
    EXPECT_EQ(publication.payload.descriptor,
              (TensorDescriptor{"advice/1", {4}, DType::Float32, 0, TensorPlacement::Host, 0, 0}));
    // The payload belongs to epoch 3, the value that remake gave to start.
    EXPECT_EQ(publication.payload.ownerEpoch, 3U);
    {
        // The view is confined to this block, so it is gone before the commit. Four float32 values
        // make 16 bytes, and memcpy turns them back into floats for the comparison.
        const PayloadView view = store.readPayload(publication.payload);
        ASSERT_EQ(view.bytes().size(), 16U);
        std::vector<float> published(4);
        std::memcpy(published.data(), view.bytes().data(), 16);
        EXPECT_EQ(published, modality);
    }
    EXPECT_EQ(engine->queuedDeliveries(), 1U);  // until commit
    engine->commit(item.transitionId);
    EXPECT_EQ(engine->queuedDeliveries(), 0U);
    EXPECT_TRUE(store.validate(publication.payload));  // the message owns it now
    // The last field tells whether the delivery had expired: false here, true in the next test.
    // The execution record names no message, since this was Root work, and lists the digest of the
    // published payload.
    EXPECT_EQ(engine->outcomes(),
              (std::vector<DeliveryOutcome>{{item.transitionId, 20, "public-report:p1", false}}));
    EXPECT_EQ(engine->executionRecords(),
              (std::vector<ExecutionRecord>{
                  {item.transitionId, 20, std::nullopt, std::nullopt, {publication.payload.digest}}}));
    EXPECT_TRUE(inner->work.empty());
}

TEST_F(ScheduledReportEngineTest, ADeliveryOneNanosecondPastItsExpiryIsConsumedWithoutAPublication) {
    engine->scheduleDelivery(delivery("p1"));
    // One past the limit of 20. The delivery still needs a transition and a commit to leave the
    // queue, but nothing stays in the store.
    const WorkItem item = work(21);
    EXPECT_EQ(engine->processWork(item), WorkResult{});
    engine->commit(item.transitionId);
    EXPECT_EQ(engine->queuedDeliveries(), 0U);
    EXPECT_EQ(engine->outcomes(),
              (std::vector<DeliveryOutcome>{{item.transitionId, 21, "public-report:p1", true}}));
    // The run is counted, but the last field stays 0, whereas a publishing run at 15 gives {15, 1,
    // 0, 1}.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{21, 1, 0, 0}));
    EXPECT_EQ(store.liveBytes(), 0U);
}

TEST_F(ScheduledReportEngineTest, AbortKeepsTheDeliveryQueuedRestoresStatisticsAndRetiresThePayload) {
    engine->scheduleDelivery(delivery("p1"));
    const WorkItem first = work(15);
    const PayloadHandle payload = engine->processWork(first).publications.at(0).payload;
    // Statistics change in processWork, ahead of the commit. An abort therefore has to put the
    // earlier values back, besides retiring the payload already written to the store.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{15, 1, 0, 1}));
    engine->abort(first.transitionId + 100);  // another id changes nothing
    engine->abort(first.transitionId);
    EXPECT_EQ(engine->statistics(), EngineStatistics{});
    EXPECT_EQ(engine->queuedDeliveries(), 1U);
    EXPECT_FALSE(store.validate(payload));
    EXPECT_TRUE(engine->outcomes().empty());

    // The same delivery runs again under a new transition id, which shows that the abort also
    // closed the prepared transition.
    const WorkItem again = work(16);
    EXPECT_EQ(engine->processWork(again).publications.size(), 1U);
    engine->commit(again.transitionId);
    EXPECT_EQ(engine->queuedDeliveries(), 0U);
}

TEST_F(ScheduledReportEngineTest, StatisticsAndRecordsMergeTheInnerEnginesWithItsOwn) {
    // The merge takes the later time and adds the counts: the inner {30, 2, 1, 1} and the engine's
    // own {20, 1, 0, 1} give {30, 3, 1, 2}. In the merged list the engine's own record, transition
    // 1, comes ahead of the inner record 5.
    inner->stats = EngineStatistics{30, 2, 1, 1};
    inner->records = {{5, 30, MessageId{1, 1}, 9, {}}};
    engine->scheduleDelivery(delivery("p1"));
    const WorkItem item = work(20);  // transition 1
    engine->processWork(item);
    engine->commit(item.transitionId);
    EXPECT_EQ(engine->statistics(), (EngineStatistics{30, 3, 1, 2}));
    const std::vector<ExecutionRecord>& records = engine->executionRecords();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].transitionId, 1U);
    EXPECT_EQ(records[1].transitionId, 5U);
}

TEST(ScheduledReportEngine, RefusesAMismatchedInnerEngineAZeroCapacityAndANonFloatRoute) {
    TensorStore store(TensorStoreConfig{"test", 1 << 16, 1, nullptr});
    const ReportRoutes routes{{kRoute, port("proposal", PortDirection::Output)}};
    // Builds a temporary engine and drops it at once, since the constructor's checks are what is
    // tested. Routes come in by value, so a case can reuse the shared map or pass its own.
    auto make = [&](std::unique_ptr<IEngine> inner, ReportRoutes r, std::uint64_t capacity) {
        ScheduledReportEngine(narratorSpec(), std::move(inner), &store, std::move(r), capacity);
    };
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { make(nullptr, routes, 1); }),
              "scheduled report engine requires a matching inner engine");
    auto shortInner = std::make_unique<FakeInner>();
    // Without the proposal port the inner ports no longer equal those of narratorSpec(). FakeInner
    // makes ports_ public for this edit.
    shortInner->ports_.pop_back();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { make(std::move(shortInner), routes, 1); }),
              "scheduled report engine requires a matching inner engine");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { make(std::make_unique<FakeInner>(), routes, 0); }),
              "scheduled report queue capacity must be positive");
    // The first port has the wrong direction and the right type, the second the reverse, so each
    // half of the rule is tested alone.
    for (const PortSpec& bad :
         {port("proposal", PortDirection::Input), port("proposal", PortDirection::Output, DType::Int32)}) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                      make(std::make_unique<FakeInner>(), {{kRoute, bad}}, 1);
                  }),
                  "scheduled report route requires a Float32 output port");
    }
}

// ---- snapshot ----

TEST_F(ScheduledReportEngineTest, AnEmptyEngineSnapshotsItsMagicTheInnerBlobAndZeros) {
    // The layout is a 32-bit length and the magic, a 64-bit length and the inner blob, four
    // statistics, then the counts of queue, records and outcomes. An empty engine gives 4 + 25 + 8
    // + 3 + 56 = 96 bytes.
    std::vector<std::uint8_t> expected;
    appendLe32(expected, 25);
    for (const char c : std::string("QUELNA-SCHEDULED-REPORT-3")) {
        expected.push_back(static_cast<std::uint8_t>(c));
    }
    appendLe64(expected, 3);
    expected.insert(expected.end(), {7, 7, 7});
    for (int i = 0; i < 4 + 3; ++i) {
        appendLe64(expected, 0);
    }
    EXPECT_EQ(engine->snapshot(), expected);
}

TEST_F(ScheduledReportEngineTest, ASnapshotRestoresQueueRecordsOutcomesAndStatistics) {
    engine->scheduleDelivery(delivery("p1"));
    // Negative zero compares equal to zero as a float, but its sign bit shows when the two
    // snapshots are compared as bytes below.
    engine->scheduleDelivery(delivery("p2", {0, 1, 0, -0.0F}));
    const WorkItem live = work(15, "public-report:p1");
    engine->processWork(live);
    engine->commit(live.transitionId);
    engine->scheduleDelivery(delivery("p3"));
    const WorkItem expired = work(25, "public-report:p3");
    engine->processWork(expired);
    engine->commit(expired.transitionId);
    // Differs from the blob a new FakeInner starts with, so finding it after the restore proves
    // that it came from the bytes.
    inner->state = {1, 2, 3, 4};
    const std::vector<std::uint8_t> bytes = engine->snapshot();
    const std::vector<DeliveryOutcome> outcomes = engine->outcomes();
    const std::vector<ExecutionRecord> records = engine->executionRecords();

    remake();
    // The target was already started by remake, and no further start is needed before the rerun
    // below.
    engine->restore(bytes);
    EXPECT_EQ(inner->state, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(engine->queuedDeliveries(), 1U);
    EXPECT_EQ(engine->outcomes(), outcomes);
    EXPECT_EQ(engine->executionRecords(), records);
    // p1 published at 15 and p3 expired at 25: two runs, one publication, latest time 25.
    EXPECT_EQ(engine->statistics(), (EngineStatistics{25, 2, 0, 1}));
    EXPECT_EQ(engine->snapshot(), bytes);
    // The restored delivery runs like the original.
    const WorkItem rerun = work(16, "public-report:p2");
    EXPECT_EQ(engine->processWork(rerun).publications.at(0).provenance, "report:p2:abc");
}

TEST_F(ScheduledReportEngineTest, RefusesAFaultySnapshotWithBothEnginesUnchanged) {
    engine->scheduleDelivery(delivery("p1"));
    const WorkItem expired = work(25);
    engine->processWork(expired);
    engine->commit(expired.transitionId);
    const std::vector<std::uint8_t> good = engine->snapshot();  // ends with the outcome's flag byte
    // Counts back from the end: the outcome takes 37 bytes (id, time, label length, the 16 bytes
    // of public-report:p1, flag), the outcome count 8, the record 26 (id, time, two absent
    // optionals of one byte, an empty digest count) and the record count 8. That is 79 of 159
    // bytes, so the offset is 80.
    const std::size_t recordCountAt = good.size() - 8 - (8 + 8 + 4 + 16 + 1) - (8 + 8 + 1 + 1 + 8) - 8;
    // Guards the arithmetic above: if the layout changes, the test stops here before the forgeries
    // overwrite the wrong bytes.
    ASSERT_EQ(loadLe64(good.data() + recordCountAt), 1U);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> forge;
    };
    // Offset 4 is the first magic byte, and 29 (4 + 25) is where the inner length starts. The
    // oversized count and lengths claim more than the buffer holds, so they must be refused before
    // they steer a read or an allocation.
    const std::vector<Case> cases = {
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"truncated", [](auto& b) { b.pop_back(); }},
        {"outcome flag 2", [](auto& b) { b.back() = 2; }},
        {"forged record count",
         [&](auto& b) { storeLe64(b.data() + recordCountAt, std::uint64_t{1} << 60); }},
        {"magic", [](auto& b) { b[4] = 'X'; }},
        {"magic length", [](auto& b) { storeLe32(b.data(), 0xFFFFFFFF); }},
        {"inner length", [](auto& b) { storeLe64(b.data() + 29, 1000); }},
    };
    // Gives the engine a state unlike good, so a partly applied snapshot would show in the
    // comparison. The restore count of 0 shows that the wrapper checks its own bytes before it
    // calls the inner engine.
    engine->scheduleDelivery(delivery("p2"));
    inner->state = {9};
    const std::vector<std::uint8_t> before = engine->snapshot();
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        c.forge(bytes);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(bytes); }),
                  "invalid scheduled report engine snapshot")
            << c.name;
        EXPECT_EQ(engine->snapshot(), before) << c.name;
        EXPECT_EQ(inner->restores, 0) << c.name;
    }
}

TEST_F(ScheduledReportEngineTest, RefusesQueuedDeliveriesTheEngineCouldNotHold) {
    engine->scheduleDelivery(delivery("p1"));
    const std::vector<std::uint8_t> good = engine->snapshot();
    // Skips the magic and its length, the inner blob and its length, and 32 bytes of statistics,
    // which puts the queue count at offset 72.
    const std::size_t countAt = 4 + 25 + 8 + 3 + 32;
    ASSERT_EQ(loadLe64(good.data() + countAt), 1U);
    remake(1);
    std::vector<std::uint8_t> tooMany = good;
    // Two exceeds both the capacity of 1 and the single delivery that the bytes contain.
    storeLe64(tooMany.data() + countAt, 2);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(tooMany); }),
              "invalid scheduled report engine snapshot");

    // The delivery ends with its expiry, its value count and four values; two empty lists follow.
    const std::size_t valuesAt = good.size() - 16 - 16;
    // The value count and the expiry take eight bytes each ahead of the values, and the source
    // state lies eight bytes before the expiry. The check for 20 guards these offsets.
    const std::size_t expiryAt = valuesAt - 8 - 8;
    ASSERT_EQ(loadLe64(good.data() + expiryAt), 20U);
    // The edits overwrite in place and keep the total size. The good bytes hold source state 10
    // and expiry 20, so writing 10 makes them equal: the expiry must be strictly later.
    const std::vector<std::function<void(std::vector<std::uint8_t>&)>> forgeries = {
        [&](auto& b) { storeLe32(b.data() + valuesAt + 4, 0x7F800000); },  // an infinite value
        [&](auto& b) { storeLe64(b.data() + expiryAt, 10); },              // expiry at the source state
        [&](auto& b) { storeLe64(b.data() + expiryAt - 8, std::uint64_t(-1)); },  // a negative source state
        [&](auto& b) { storeLe64(b.data() + valuesAt - 8, 3); },                  // three values for [4]
    };
    for (const auto& forge : forgeries) {
        std::vector<std::uint8_t> bytes = good;
        forge(bytes);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(bytes); }),
                  "invalid scheduled report engine snapshot");
    }
    EXPECT_EQ(engine->queuedDeliveries(), 0U);
}

TEST_F(ScheduledReportEngineTest, ARefusedInnerRestoreLeavesBothEnginesAsTheyWere) {
    const std::vector<std::uint8_t> bytes = engine->snapshot();
    engine->scheduleDelivery(delivery("p1"));
    inner->state = {5};
    inner->failRestores = 1;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { engine->restore(bytes); }), "inner restore failed");
    // A refused FakeInner restore leaves its state alone, so {5} would hold without a fallback
    // too; the count of 2 is what reveals the second call. That call must have carried the earlier
    // blob, since the snapshot's would have left 7, 7, 7.
    EXPECT_EQ(inner->state, std::vector<std::uint8_t>{5});
    EXPECT_EQ(inner->restores, 2);  // the slice, then the fallback
    EXPECT_EQ(engine->queuedDeliveries(), 1U);
}

TEST_F(ScheduledReportEngineTest, SnapshotAndRestoreWaitForPreparedWork) {
    // These bytes are valid, as the last line shows by restoring them after the abort, so the
    // refusal in between is due to the open transition.
    const std::vector<std::uint8_t> bytes = engine->snapshot();
    engine->scheduleDelivery(delivery("p1"));
    const WorkItem item = work(15);
    engine->processWork(item);
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->snapshot(); }),
              "cannot snapshot scheduled report engine during prepared work");
    EXPECT_EQ(errorOf<std::logic_error>([&] { engine->restore(bytes); }),
              "cannot restore scheduled report engine during prepared work");
    engine->abort(item.transitionId);
    EXPECT_NO_THROW(engine->restore(bytes));
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
