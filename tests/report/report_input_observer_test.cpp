/*
 * Commits transitions to a ReportInputObserver and checks which records it buffers, which it drops
 * and how drops are counted. ObserverFixture writes payloads into a TensorStore, wraps their
 * handles in publish requests, and passes them with message ids to onCommit; takeAll then drains
 * the buffer. A publish becomes one record per contract that reads its source over that
 * connection, so capacity is spent in records while drops are counted differently, as the table
 * shows.
 */
#include "report/report_input_observer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/device_arena.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/error_text.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Testing::SpecBuilder;

// cortex.state feeds the contracts "summary" and "audit" over one connection (two entries);
// cortex.detail feeds "detail" (one entry); cortex.state also reaches a sink, which no contract reads.
SystemSpec observedSpec() {
    SpecBuilder b;
    b.engine("cortex", EngineKind::Jorv).output("state", {2}).output("detail", {2});
    b.engine("narrator", EngineKind::Transformer).input("state", {2}).input("detail", {2});
    b.engine("sink").input("state", {2});
    b.connect("to_narrator", {"cortex", "state"}, {"narrator", "state"});
    b.connect("detail_to_narrator", {"cortex", "detail"}, {"narrator", "detail"});
    b.connect("to_sink", {"cortex", "state"}, {"sink", "state"});
    // Records of one publish come out in the order these contracts are declared, summary before
    // audit.
    b.reportContract("summary", "narrator", {{"cortex", "state"}});
    b.reportContract("audit", "narrator", {{"cortex", "state"}});
    b.reportContract("detail", "narrator", {{"cortex", "detail"}});
    return b.build();
}

// The contract and connection of a buffered record: what the table compares.
using Taken = std::pair<std::string, std::string>;

class ObserverFixture {
public:
    explicit ObserverFixture(std::uint64_t capacity) : observer(observedSpec(), store, capacity) {}

    PublishRequest publish(std::string connection,
                           std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8}) {
        TensorLease lease =
            store.allocate({"Tensor/1", {2}, DType::Float32, 0, TensorPlacement::Host, 0, 0}, 1);
        // std::copy does not check its destination, so bytes must not be longer than the 8 bytes
        // of this float32 [2] lease.
        std::copy(bytes.begin(), bytes.end(), lease.mutableBytes().begin());
        PublishRequest request;
        request.connectionId = std::move(connection);
        request.payload = lease.seal();
        return request;
    }

    // A publish whose payload the store has already retired.
    PublishRequest stalePublish(std::string connection) {
        PublishRequest request = publish(std::move(connection));
        // Retiring after the request is built leaves a complete request whose handle no longer
        // leads to a payload.
        store.retirePayload(request.payload);
        return request;
    }

    // idCount is separate from the number of requests so that a test can hand over too few ids.
    // The counter runs on across commits, so a later commit gets new ids.
    void commit(const std::vector<PublishRequest>& requests, std::size_t idCount, std::int64_t time = 40) {
        std::vector<MessageId> ids;
        for (std::size_t i = 0; i < idCount; ++i) {
            ids.push_back({7, nextCounter++});
        }
        WorkItem item;
        item.transitionId = 3;
        item.modelTime = time;
        item.engineId = "cortex";
        observer.onCommit(item, requests, ids);
    }

    std::vector<Taken> takeAll() {
        std::vector<Taken> taken;
        while (auto record = observer.takeNext()) {
            taken.emplace_back(record->contract, record->connection);
        }
        return taken;
    }

    // Members are initialised in declaration order, and observer is built from store; swapping the
    // two would pass on a store that is not yet constructed.
    TensorStore store{TensorStoreConfig{"report-store", 1 << 16, 1, nullptr}};
    ReportInputObserver observer;
    std::uint64_t nextCounter = 0;
};

// The table names kinds of publish instead of holding requests, because the handles come from a
// store that exists only once a row's fixture is built.
enum class Publish { Sink, State, Detail, StaleDetail };

struct ObserverCase {
    const char* name;
    std::uint64_t capacity;
    std::size_t buffered;  // one-entry records committed before the transition under test
    std::vector<Publish> publishes;
    bool oneIdShort;
    std::vector<Taken> expected;  // after the records buffered before
    std::uint64_t dropped;
};

TEST(ReportInputObserver, BuffersDropsAndCountsAsTheTableSays) {
    const Taken summary{"summary", "to_narrator"};
    const Taken audit{"audit", "to_narrator"};
    const Taken detail{"detail", "detail_to_narrator"};
    // A publish is buffered whole or not at all. At capacity 1, two State publishes of two records
    // each find no room: 2 drops, not 4. At capacity 3 with 2 buffered, State needs two places and
    // is dropped, then Detail takes the last one. A missing id rejects the whole commit as a
    // single drop, even though it held two publishes. After a stale handle the State publish is
    // neither buffered nor counted, while the Detail before it stays.
    const std::vector<ObserverCase> cases{
        {"non-report connections", 4, 0, {Publish::Sink, Publish::Sink}, false, {}, 0},
        {"two contracts, one connection", 8, 0, {Publish::State}, false, {summary, audit}, 0},
        {"capacity 1, two entries", 1, 0, {Publish::State, Publish::State}, false, {}, 2},
        {"capacity 3, 2 buffered", 3, 2, {Publish::State, Publish::Detail}, false, {detail}, 1},
        {"one id short", 8, 0, {Publish::State, Publish::Detail}, true, {}, 1},
        {"stale handle", 8, 0, {Publish::Detail, Publish::StaleDetail, Publish::State}, false, {detail}, 1},
    };
    for (const ObserverCase& c : cases) {
        SCOPED_TRACE(c.name);
        ObserverFixture fixture(c.capacity);
        std::vector<PublishRequest> before;
        for (std::size_t i = 0; i < c.buffered; ++i) {
            before.push_back(fixture.publish("detail_to_narrator"));
        }
        fixture.commit(before, before.size());

        std::vector<PublishRequest> requests;
        for (const Publish publish : c.publishes) {
            switch (publish) {
                case Publish::Sink:
                    requests.push_back(fixture.publish("to_sink"));
                    break;
                case Publish::State:
                    requests.push_back(fixture.publish("to_narrator"));
                    break;
                case Publish::Detail:
                    requests.push_back(fixture.publish("detail_to_narrator"));
                    break;
                case Publish::StaleDetail:
                    requests.push_back(fixture.stalePublish("detail_to_narrator"));
                    break;
            }
        }
        // The subtraction is unsigned, so a row that sets oneIdShort needs at least one publish.
        fixture.commit(requests, requests.size() - (c.oneIdShort ? 1 : 0));

        // Records leave in the order they came, so the ones buffered earlier are expected first.
        std::vector<Taken> expected(c.buffered, detail);
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(fixture.takeAll(), expected);
        EXPECT_EQ(fixture.observer.dropped(), c.dropped);
    }
}

TEST(ReportInputObserver, ARecordCopiesThePayloadAndCarriesTheWorkItemsTime) {
    ObserverFixture fixture(4);
    const PublishRequest request = fixture.publish("detail_to_narrator", {9, 8, 7, 6, 5, 4, 3, 2});
    // The preset counter makes the id {7, 11}, and the negative model time must reach the record
    // unchanged.
    fixture.nextCounter = 11;
    fixture.commit({request}, 1, -25);
    fixture.store.retirePayload(request.payload);  // the record owns its bytes

    const auto record = fixture.observer.takeNext();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (CommittedReportInput{.contract = "detail",
                                             .connection = "detail_to_narrator",
                                             .messageId = {7, 11},
                                             .engine = "cortex",
                                             .port = "detail",
                                             .time = -25,
                                             .payloadHash = request.payload.digest,
                                             .shape = {2},
                                             .dtype = DType::Float32,
                                             .bytes = {9, 8, 7, 6, 5, 4, 3, 2}}));
    // Rules out that the digests above match merely because both are zero.
    EXPECT_NE(record->payloadHash, 0u);
    EXPECT_FALSE(fixture.observer.takeNext().has_value());
}

TEST(ReportInputObserver, RefusesCapacityZero) {
    TensorStore store{TensorStoreConfig{"report-store", 1 << 10, 1, nullptr}};
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ReportInputObserver(observedSpec(), store, 0); }),
              "report input observer capacity must be positive");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
