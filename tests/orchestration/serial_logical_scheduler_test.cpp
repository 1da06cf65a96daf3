/*
 * Checks the scheduler by running scripted engines over a real bus and comparing the commit log,
 * the engines' own logs, the pending work and the trace. Harness builds one system from a list of
 * engine ids and links; a test then sets scripts, queues work with root() and calls runUntil.
 * Payload handles are made up, because neither the bus nor the scheduler is given a store here.
 * The cases cover the order of work, time limits and horizons, refused, blocked and throwing
 * transitions, and what the trace and the commit observer are told. Where the bus itself must
 * misbehave, a fake one takes its place.
 */
#include "orchestration/serial_logical_scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"
#include "scripted_engine.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using ::testing::ElementsAre;
using Testing::ScriptedEngine;
using Strings = std::vector<std::string>;

// Given to both the recorder and the scheduler, and expected again in each traced event.
constexpr std::uint64_t kEvidence = 0xE1D0;
const std::string kIdentity = "public-system";

// Short form of a connection, from which makeSpec derives the ports and the full ConnectionSpec.
struct Link {
    std::string id;
    std::string from;
    std::string to;
    // With the default delay, a message sent at 1 is visible at 2.
    std::int64_t delay = 1;
    std::uint64_t capacity = 8;
    OverflowPolicy policy = OverflowPolicy::Block;
};

// One schema and shape for all ports, so any link is well formed and one kind of payload fits
// everywhere.
PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "test/1";
    p.shape = {1};
    return p;
}

// Engines with one output port per outgoing link ("o_<link>") and one input port per incoming link.
SystemSpec makeSpec(const Strings& engineIds, const std::vector<Link>& links) {
    SystemSpec spec;
    spec.name = "scheduler-test";
    for (const std::string& id : engineIds) {
        EngineSpec engine;
        engine.id = id;
        engine.configHash = "config-" + id;
        for (const Link& link : links) {
            // Both ends are tested separately, so a link from an engine to itself would give it
            // both ports.
            if (link.from == id) {
                engine.ports.push_back(port("o_" + link.id, PortDirection::Output));
            }
            if (link.to == id) {
                engine.ports.push_back(port("i_" + link.id, PortDirection::Input));
            }
        }
        spec.engines.push_back(std::move(engine));
    }
    for (const Link& link : links) {
        ConnectionSpec connection;
        connection.id = link.id;
        connection.from = {link.from, "o_" + link.id};
        connection.to = {link.to, "i_" + link.id};
        connection.delayNs = link.delay;
        connection.queueCapacity = link.capacity;
        connection.overflow = link.policy;
        // Derived from the policy, so a link that may drop messages is also declared lossy.
        connection.realtimeLossy =
            link.policy == OverflowPolicy::DropNewest || link.policy == OverflowPolicy::DropOldest;
        spec.connections.push_back(std::move(connection));
    }
    return spec;
}

// One running system: a bus without store check, scripted engines with epochs 1.. in id order, a
// recorder bound to the system and the scheduler under test.
class Harness {
public:
    Harness(const Strings& engineIds, const std::vector<Link>& links, std::uint64_t limit = 1024,
            std::string workEventIdentity = std::string(kDefaultWorkEventIdentity))
        : spec(makeSpec(engineIds, links)),
          bus(spec, nullptr),
          recorder(1024, kTraceOverflowClose, graphHash(spec), kEvidence, kIdentity) {
        std::map<Id<EngineTag>, EngineBinding> bindings;
        // Raised before each use, so the first engine gets 1. Epoch 0 would be refused as a
        // missing binding.
        std::uint64_t epoch = 0;
        for (const std::string& id : engineIds) {
            auto& engine = engines[id];
            // Held by pointer, so the address given to the binding stays valid for the life of the
            // map entry.
            engine = std::make_unique<ScriptedEngine>();
            bindings.emplace(Id<EngineTag>(id), EngineBinding{++epoch, engine.get()});
            epochs[id] = epoch;
        }
        scheduler = std::make_unique<SerialLogicalScheduler>(
            spec, &bus, bindings, limit, std::map<std::string, AdapterBinding>{}, nullptr, &recorder,
            kEvidence, std::move(workEventIdentity));
    }

    ScriptedEngine& engine(const std::string& id) { return *engines.at(id); }

    // A sealed payload that fits any test port, owned by the source engine of `connection`.
    Publication publication(const std::string& connection, std::string identity = kIdentity) const {
        // The connection must be one of the declared links, since the search result is used
        // directly. A test that needs an undeclared id changes connectionId afterwards.
        const ConnectionSpec& declared =
            *std::find_if(spec.connections.begin(), spec.connections.end(),
                          [&](const ConnectionSpec& c) { return c.id == connection; });
        Publication p;
        p.connectionId = connection;
        p.provenance = "engine:" + declared.from.engine;
        p.replayIdentity = std::move(identity);
        // No such slot exists anywhere. The handle only has to look sealed and carry the right
        // owner, schema and shape.
        p.payload.storeId = "test-store";
        p.payload.slot = 1;
        p.payload.generation = 1;
        // Taken from the connection's source, so a publication on another engine's link carries
        // that engine's epoch.
        p.payload.ownerEpoch = epochs.at(declared.from.engine);
        p.payload.descriptor.schema = "test/1";
        p.payload.descriptor.shape = {1};
        p.payload.sealed = true;
        return p;
    }

    // Queues work of the given kind; Root is just the default. The engine epoch is left unset for
    // the scheduler to fill in.
    void root(const std::string& engine, std::int64_t time, std::string label = {}, std::uint64_t ordinal = 0,
              WorkKind kind = WorkKind::Root) {
        WorkItem item;
        item.modelTime = time;
        item.engineId = engine;
        item.kind = kind;
        item.label = label.empty() ? "public-root:" + engine : std::move(label);
        item.ordinal = ordinal;
        scheduler->schedule(std::move(item));
    }

    // One line per record, such as "a/later@20 status 0". Status 0 is committed, 1 refused and 2
    // raised, and a reason follows if there is one.
    Strings commitSummary() const {
        Strings lines;
        for (const CommitRecord& record : scheduler->commitLog()) {
            lines.push_back(record.engineId + "/" + record.label + "@" + std::to_string(record.modelTime) +
                            " status " + std::to_string(static_cast<int>(record.status)) +
                            (record.reason.empty() ? "" : " " + record.reason));
        }
        return lines;
    }

    // Declaration order matters: the bus and the recorder are built from the spec, and the
    // scheduler is destroyed before the engines and the bus it points to.
    SystemSpec spec;
    SerialMessageBus bus;
    TraceRecorder recorder;
    std::map<std::string, std::unique_ptr<ScriptedEngine>> engines;
    std::map<std::string, std::uint64_t> epochs;
    std::unique_ptr<SerialLogicalScheduler> scheduler;
};

// publishing({}) gives a transition that sends nothing and wakes nobody.
WorkResult publishing(std::vector<Publication> publications, std::vector<EngineWakeup> wakeups = {}) {
    WorkResult result;
    result.publications = std::move(publications);
    result.wakeups = std::move(wakeups);
    return result;
}

EngineWakeup wakeup(std::int64_t time, std::string label, std::uint64_t ordinal = 0) {
    EngineWakeup w;
    w.modelTime = time;
    w.label = std::move(label);
    w.ordinal = ordinal;
    return w;
}

// Returns the text of an Error, or a marker if the call succeeds. An exception of another type
// passes through and fails the test, so the type is checked along with the text.
template <typename Error, typename Call>
std::string errorText(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

TEST(SerialLogicalScheduler, RunsWorkInCanonicalKeyOrder) {
    Harness h({"a", "b"}, {});
    // Expected order; scheduled from last to first so insertion order cannot explain the result.
    struct Key {
        std::string engine;
        std::int64_t time;
        WorkKind kind;
        std::string label;
        std::uint64_t ordinal;
    };
    // The key compares time, engine, kind, label and ordinal, in that order. Ordinals compare as
    // numbers, so 2 comes before 10, and labels compare by byte, so "B" comes before "a" and the
    // accented letter after "z".
    const std::vector<Key> order = {
        {"b", 9, WorkKind::Wakeup, "z", 0},   {"a", 10, WorkKind::Root, "y", 0},
        {"a", 10, WorkKind::Message, "a", 0}, {"a", 10, WorkKind::Wakeup, "B", 5},
        {"a", 10, WorkKind::Wakeup, "a", 2},  {"a", 10, WorkKind::Wakeup, "a", 10},
        {"a", 10, WorkKind::Wakeup, "z", 0},  {"a", 10, WorkKind::Wakeup, "\xc3\xa9", 0},  // bytes, unsigned
        {"b", 10, WorkKind::Root, "a", 0},    {"a", 11, WorkKind::Root, "a", 0},
    };
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        h.root(it->engine, it->time, it->label, it->ordinal, it->kind);
    }
    EXPECT_EQ(h.scheduler->runUntil(100), order.size());
    Strings expected;
    for (const Key& key : order) {
        expected.push_back(key.engine + "/" + key.label + "@" + std::to_string(key.time) + " status 0");
    }
    EXPECT_EQ(h.commitSummary(), expected);
    std::vector<std::uint64_t> ids;
    for (const CommitRecord& record : h.scheduler->commitLog()) {
        ids.push_back(record.transitionId);
    }
    // Transition ids follow the order of execution, not the order of scheduling.
    EXPECT_THAT(ids, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(SerialLogicalScheduler, DeliversVisibleMessagesBeforeLaterKeysOfTheSameTime) {
    // Sent at 0, "ab" is visible at 10 and "ac" at 11, on either side of the first horizon.
    Harness h({"a", "b", "c"}, {{"ab", "a", "b", 10}, {"ac", "a", "c", 11}});
    h.engine("a").script = [&](const WorkItem&) {
        return publishing({h.publication("ab"), h.publication("ac")});
    };
    h.root("a", 0);
    h.root("b", 10);
    h.root("c", 10);
    // a's root, then at time 10 b's root, b's message and c's root. The message becomes work in
    // time to run before c's key.
    EXPECT_EQ(h.scheduler->runUntil(10), 4u);
    EXPECT_EQ(h.bus.pendingCount(), 1u);  // visible at 11: still on the bus, not yet work
    EXPECT_TRUE(h.scheduler->snapshot().pending.empty());
    EXPECT_EQ(h.scheduler->runUntil(20), 1u);
    EXPECT_EQ(h.commitSummary(),
              (Strings{"a/public-root:a@0 status 0", "b/public-root:b@10 status 0", "b/ab@10 status 0",
                       "c/public-root:c@10 status 0", "c/ac@11 status 0"}));
    const WorkItem& delivered = h.engine("b").processed.at(1);
    ASSERT_TRUE(delivered.message.has_value());
    EXPECT_EQ(delivered.kind, WorkKind::Message);
    // Filled in by the scheduler from b's binding.
    EXPECT_EQ(delivered.engineEpoch, 2u);
    EXPECT_EQ(delivered.message->id, h.scheduler->commitLog()[0].ids[0]);
    EXPECT_EQ(delivered.message->visibleTime, 10);
}

// A bus that announces a message at time 5 and then hands out `taken` for it.
class AnnouncingBus final : public IMessageBus {
public:
    // While this is empty, the bus announces a time but has nothing to give for it.
    std::optional<BusMessage> taken;
    PublishResult publish(const PublishRequest&) override { return {}; }
    BatchPublishResult publishBatch(std::span<const PublishRequest>) override { return {}; }
    std::optional<BusMessage> peekNextVisible(std::int64_t) const override { return taken; }
    std::optional<BusMessage> takeNextVisible(std::int64_t) override {
        // Leaves taken empty, so a message is handed out once.
        return std::exchange(taken, std::nullopt);
    }
    std::optional<std::int64_t> nextVisibleTime() const override { return 5; }
    std::uint8_t withdraw(const MessageId&) override { return 2; }
    std::uint64_t pendingCount() const override { return 1; }
};

TEST(SerialLogicalScheduler, RaisesWhenTheBusBreaksItsDeliveryContract) {
    const SystemSpec spec = makeSpec({"a"}, {});
    ScriptedEngine engine;
    AnnouncingBus bus;
    SerialLogicalScheduler scheduler(spec, &bus, {{Id<EngineTag>("a"), {1, &engine}}}, 8, {}, nullptr,
                                     nullptr, kEvidence);
    // The error is not final: the same scheduler is run again below.
    EXPECT_EQ(errorText<std::logic_error>([&] { scheduler.runUntil(10); }),
              "message bus violated next-visible contract");
    BusMessage stray;
    // No engine has this id, so the message cannot be turned into work.
    stray.destinationEngine = "zz";
    stray.visibleTime = 5;
    bus.taken = stray;
    // std::out_of_range is itself a std::logic_error, so asking for the narrower type keeps this
    // apart from the contract error above.
    EXPECT_EQ(errorText<std::out_of_range>([&] { scheduler.runUntil(10); }), "invalid map<K, T> key");
    EXPECT_TRUE(engine.processed.empty());
}

TEST(SerialLogicalScheduler, RunUntilStopsAtTheHorizonAndNeverRunsBackwards) {
    Harness h({"a"}, {});
    h.root("a", 6);
    EXPECT_EQ(h.scheduler->runUntil(5), 0u);
    // The clock follows the work that ran, not the horizon, so it stays at 0 after a run to 5 that
    // found nothing.
    EXPECT_EQ(h.scheduler->now(), 0);
    EXPECT_EQ(h.scheduler->snapshot().pending.size(), 1u);
    EXPECT_EQ(h.scheduler->runUntil(6), 1u);
    EXPECT_EQ(h.scheduler->now(), 6);
    // Running to the current time again is allowed; only an earlier horizon is refused.
    EXPECT_EQ(h.scheduler->runUntil(6), 0u);
    EXPECT_EQ(errorText<std::invalid_argument>([&] { h.scheduler->runUntil(5); }),
              "scheduler cannot run backwards");
    EXPECT_EQ(errorText<std::invalid_argument>([&] { h.root("a", 5, "late"); }),
              "work cannot be scheduled into causal past");
    // Work at exactly the current time is still accepted.
    h.root("a", 6, "now");
    const SchedulerSnapshot snapshot = h.scheduler->snapshot();
    EXPECT_EQ(snapshot.now, 6);
    EXPECT_EQ(snapshot.nextTransitionId, 1u);
    ASSERT_EQ(snapshot.pending.size(), 1u);
    // root() leaves the epoch unset, so the 1 was filled in when the item was scheduled.
    EXPECT_EQ(snapshot.pending[0].engineEpoch, 1u);
}

TEST(SerialLogicalScheduler, ScheduleRefusesBadItems) {
    Harness h({"a"}, {});
    h.root("a", 1, "taken");
    struct Case {
        const char* name;
        WorkItem item;
        std::string message;
    };
    WorkItem base;
    base.modelTime = 1;
    base.engineId = "a";
    base.label = "x";
    WorkItem unknown = base;
    unknown.engineId = "zz";
    WorkItem stale = base;
    // a is bound with epoch 1, so an item made for epoch 2 is refused.
    stale.engineEpoch = 2;
    WorkItem envelope = base;
    envelope.message = BusMessage{};
    WorkItem duplicate = base;
    // With this label the whole key equals that of the item queued at the start.
    duplicate.label = "taken";
    const Case cases[] = {
        {"unknown engine", unknown, "work targets unknown engine: zz"},
        {"stale epoch", stale, "work targets stale engine epoch: a"},
        {"envelope on root work", envelope, "only message work may carry an envelope"},
        {"duplicate key", duplicate, "duplicate canonical work identity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText<std::invalid_argument>([&] { h.scheduler->schedule(c.item); }), c.message)
            << c.name;
    }
    // Only "taken" is left: a refused item adds nothing to the queue.
    EXPECT_EQ(h.scheduler->snapshot().pending.size(), 1u);
}

TEST(SerialLogicalScheduler, ConstructionChecksLimitAndBindings) {
    const SystemSpec spec = makeSpec({"a", "b"}, {});
    SerialMessageBus bus(spec, nullptr);
    ScriptedEngine engine;
    using Bindings = std::map<Id<EngineTag>, EngineBinding>;
    // One engine serves both ids, since only the pointers and epochs are looked at.
    const Bindings both{{Id<EngineTag>("a"), {1, &engine}}, {Id<EngineTag>("b"), {2, &engine}}};
    struct Case {
        const char* name;
        Bindings bindings;
        std::uint64_t limit;
        std::string message;
    };
    Bindings extra = both;
    extra.emplace(Id<EngineTag>("c"), EngineBinding{3, &engine});
    // A binding with epoch 0 or a null engine is reported in the same words as one that is absent.
    const Case cases[] = {
        {"zero limit", both, 0, "zero-time transition limit must be positive"},
        {"missing", {{Id<EngineTag>("a"), {1, &engine}}}, 1, "missing live engine binding: b"},
        {"zero epoch",
         {{Id<EngineTag>("a"), {0, &engine}}, {Id<EngineTag>("b"), {2, &engine}}},
         1,
         "missing live engine binding: a"},
        {"null engine",
         {{Id<EngineTag>("a"), {1, &engine}}, {Id<EngineTag>("b"), {2, nullptr}}},
         1,
         "missing live engine binding: b"},
        {"undeclared", extra, 1, "scheduler bindings contain undeclared engine"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText<std::invalid_argument>([&] {
                      SerialLogicalScheduler(spec, &bus, c.bindings, c.limit, {}, nullptr, nullptr,
                                             kEvidence);
                  }),
                  c.message)
            << c.name;
    }
    SystemSpec invalid = spec;
    // The spec now declares a twice and b not at all. The binding for b is then undeclared, but
    // the error about the spec comes first.
    invalid.engines[1].id = "a";
    EXPECT_EQ(errorText<std::invalid_argument>(
                  [&] { SerialLogicalScheduler(invalid, &bus, both, 1, {}, nullptr, nullptr, kEvidence); }),
              "engine.a: invalid or duplicate engine identity");
}

TEST(SerialLogicalScheduler, ZeroTimeLivelockStopsTheItemAfterTheLimit) {
    Harness h({"a"}, {});
    // Each item wakes the engine again at the same time under a new label and ordinal: the root
    // leads to w1, w1 to w2, and so on. The keys never repeat, so only the limit can end the run.
    h.engine("a").script = [](const WorkItem& item) {
        return publishing({},
                          {wakeup(item.modelTime, "w" + std::to_string(item.ordinal + 1), item.ordinal + 1)});
    };
    h.root("a", 5);
    // With a limit of 1024, the root and w1 to w1023 use up the allowance, and w1024 is number
    // 1025.
    std::string expected = "zero-time livelock at 5 after 1025 transitions; causal tail:";
    // The message names the last eight items, ending with the one that was stopped: w1017 to
    // w1024.
    for (int i = 1017; i <= 1024; ++i) {
        expected += " a/w" + std::to_string(i);
    }
    EXPECT_EQ(errorText<std::runtime_error>([&] { h.scheduler->runUntil(5); }), expected);
    EXPECT_EQ(h.scheduler->commitLog().size(), 1024u);
    // The item over the limit is counted but never handed to the engine.
    EXPECT_EQ(h.engine("a").processed.size(), 1024u);
    EXPECT_TRUE(h.scheduler->snapshot().pending.empty());  // the 1025th item is not put back
}

TEST(SerialLogicalScheduler, ZeroTimeAccountingCarriesOverBetweenRunsAndResetsWithTime) {
    Harness h({"a"}, {}, 2);
    h.root("a", 1, "x");
    h.root("a", 1, "y");
    h.root("a", 2, "p");
    h.root("a", 2, "q");
    // Two transitions at time 1 just reach the limit of 2, which is still allowed.
    EXPECT_EQ(h.scheduler->runUntil(1), 2u);
    // Runs in a later call but at the same time, so it counts as the third.
    h.root("a", 1, "z");
    EXPECT_EQ(errorText<std::runtime_error>([&] { h.scheduler->runUntil(2); }),
              "zero-time livelock at 1 after 3 transitions; causal tail: a/x a/y a/z");
    // p and q were left in the queue by the error, and both fit within the limit at time 2.
    EXPECT_EQ(h.scheduler->runUntil(2), 2u);  // a new instant starts the count again
}

// Each row makes a's first transition invalid in one way. The transition must leave nothing
// behind, and the item queued after it must run as usual.
TEST(SerialLogicalScheduler, RefusedTransitionsAreAbortedLoggedAndTheRunContinues) {
    const std::string foreign = "engine attempted publish through undeclared/foreign connection";
    const std::string badWakeup = "invalid, past or duplicate engine wakeup";
    struct Case {
        const char* name;
        std::function<WorkResult(Harness&, const WorkItem&)> script;
        std::string reason;
    };
    const Case cases[] = {
        {"foreign connection",
         [](Harness& h, const WorkItem&) {
             // Each row also includes a valid publication on "ab", so the empty bus below shows
             // that a refused transition sends none of its messages.
             return publishing({h.publication("ab"), h.publication("ba")});
         },
         foreign},
        {"undeclared connection",
         [](Harness& h, const WorkItem&) {
             // publication() can look up declared links only, so the id is replaced afterwards.
             Publication p = h.publication("ab");
             p.connectionId = "zz";
             return publishing({h.publication("ab"), p});
         },
         foreign},
        {"past wakeup",
         [](Harness& h, const WorkItem& item) {
             return publishing({h.publication("ab")}, {wakeup(item.modelTime - 1, "w")});
         },
         badWakeup},
        {"repeated wakeup",
         [](Harness& h, const WorkItem& item) {
             // Two wakeups with the same key within one result: each would be valid alone.
             return publishing({h.publication("ab")},
                               {wakeup(item.modelTime + 1, "w", 3), wakeup(item.modelTime + 1, "w", 3)});
         },
         badWakeup},
        {"wakeup onto pending key",
         [](Harness& h, const WorkItem&) {
             // This key belongs to the item the test has already queued at 20.
             return publishing({h.publication("ab")}, {wakeup(20, "later", 0)});
         },
         badWakeup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({"a", "b"}, {{"ab", "a", "b"}, {"ba", "b", "a"}});
        h.engine("a").script = [&](const WorkItem& item) {
            return item.modelTime == 10 ? c.script(h, item) : publishing({});
        };
        h.root("a", 10, "bad");
        // Queued as Wakeup work, because the kind is part of the key and the last row has to
        // collide with it.
        h.root("a", 20, "later", 0, WorkKind::Wakeup);
        EXPECT_EQ(h.scheduler->runUntil(30), 2u);
        EXPECT_EQ(h.commitSummary(), (Strings{"a/bad@10 status 1 " + c.reason, "a/later@20 status 0"}));
        EXPECT_TRUE(h.scheduler->commitLog()[0].ids.empty());
        // The refused transition has used up id 0, so the next one commits under id 1.
        EXPECT_THAT(h.engine("a").aborted, ElementsAre(0));
        EXPECT_THAT(h.engine("a").committed, ElementsAre(1));
        EXPECT_EQ(h.bus.pendingCount(), 0u);
        EXPECT_TRUE(h.engine("b").processed.empty());
    }
}

TEST(SerialLogicalScheduler, LimitedCommitLogKeepsTheNewestRecordsAndCountsWhatItDropped) {
    // Seven transitions at 1..7, the one at 2 refused; the log sheds its oldest half once it holds
    // twice the limit, so it keeps between `keep` and 2 * `keep` records.
    struct Case {
        std::size_t keep;
        std::int64_t oldestKept;
        std::uint64_t dropped;
    };
    // With keep 2, the fourth record sheds 1 and 2, the sixth sheds 3 and 4, and 5 to 7 remain, so
    // 4 were dropped. A limit of 0 still leaves the newest record.
    const Case cases[] = {{0, 7, 6}, {2, 5, 4}, {3, 4, 3}, {10, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        Harness h({"a", "b"}, {{"ab", "a", "b"}, {"ba", "b", "a"}});
        h.scheduler->limitCommitLog(c.keep);
        h.engine("a").script = [&h](const WorkItem& item) {
            return item.modelTime == 2 ? publishing({h.publication("ba")}) : publishing({});
        };
        for (std::int64_t time = 1; time <= 7; ++time) {
            h.root("a", time, "r");
        }
        EXPECT_EQ(h.scheduler->runUntil(10), 7u);
        Strings expected;
        for (std::int64_t time = c.oldestKept; time <= 7; ++time) {
            // The refused record at 2 is still in the log only in the row that keeps 10.
            expected.push_back("a/r@" + std::to_string(time) +
                               (time == 2 ? " status 1 engine attempted publish through undeclared/foreign connection"
                                          : " status 0"));
        }
        EXPECT_EQ(h.commitSummary(), expected);
        EXPECT_EQ(h.scheduler->droppedCommitRecords(), c.dropped);
        // The count covers the whole run: it stays 1 even where the refused record itself has been
        // shed.
        EXPECT_EQ(h.scheduler->uncommittedRecords(), 1u);
    }
}

TEST(SerialLogicalScheduler, WakeupsMayLieAtTheCurrentTimeAndRunAsWakeupWork) {
    Harness h({"a"}, {});
    h.engine("a").script = [](const WorkItem& item) {
        // Only the root asks for wakeups. Otherwise "again" would queue itself anew at 10 until
        // the limit stopped the run.
        return item.kind == WorkKind::Root
                   ? publishing({}, {wakeup(item.modelTime, "again", 4), wakeup(12, "later")})
                   : publishing({});
    };
    h.root("a", 10);
    EXPECT_EQ(h.scheduler->runUntil(20), 3u);
    EXPECT_EQ(h.commitSummary(),
              (Strings{"a/public-root:a@10 status 0", "a/again@10 status 0", "a/later@12 status 0"}));
    EXPECT_EQ(h.engine("a").processed[1].kind, WorkKind::Wakeup);
    EXPECT_EQ(h.engine("a").processed[1].ordinal, 4u);
    EXPECT_EQ(h.engine("a").processed[1].engineEpoch, 1u);
}

TEST(SerialLogicalScheduler, FullBlockQueuePutsTheItemBackWithoutPublishing) {
    // The delay of 100 keeps messages on the bus through every run here, so the queue of 2 cannot
    // drain.
    Harness h({"a", "b"}, {{"ab", "a", "b", 100, 2, OverflowPolicy::Block}});
    h.engine("a").script = [&](const WorkItem& item) {
        // The first item leaves one message in the queue. The second wants to add two, and 1 + 2
        // exceeds the capacity of 2.
        return item.modelTime == 0 ? publishing({h.publication("ab")})
                                   : publishing({h.publication("ab"), h.publication("ab")});
    };
    h.root("a", 0, "first");
    h.root("a", 1, "second");
    // The item that was put back is not counted as run.
    EXPECT_EQ(h.scheduler->runUntil(5), 1u);
    EXPECT_EQ(h.commitSummary(), (Strings{"a/first@0 status 0"}));
    // One of the two messages would have fitted, but the batch goes out whole or not at all.
    EXPECT_EQ(h.bus.pendingCount(), 1u);
    EXPECT_THAT(h.engine("a").aborted, ElementsAre(1));
    SchedulerSnapshot snapshot = h.scheduler->snapshot();
    ASSERT_EQ(snapshot.pending.size(), 1u);
    EXPECT_EQ(snapshot.pending[0].label, "second");
    // The item goes back without the id 1 of its aborted attempt.
    EXPECT_EQ(snapshot.pending[0].transitionId, 0u);
    EXPECT_EQ(snapshot.now, 1);
    // The aborted attempt has used up its id, so the next one gets 2.
    EXPECT_EQ(snapshot.nextTransitionId, 2u);
    // The next run takes the item again in its place, and again meets the full queue.
    EXPECT_EQ(h.scheduler->runUntil(5), 0u);
    EXPECT_THAT(h.engine("a").aborted, ElementsAre(1, 2));
    // An attempt that only met a full queue leaves no commit record.
    EXPECT_EQ(h.scheduler->commitLog().size(), 1u);
    EXPECT_EQ(h.recorder.eventCount(), 2u);  // only the committed transition is traced
}

TEST(SerialLogicalScheduler, DropNewestCommitsWithTheDroppedId) {
    Harness h({"a", "b"}, {{"ab", "a", "b", 100, 1, OverflowPolicy::DropNewest}});
    h.engine("a").script = [&](const WorkItem&) {
        return publishing({h.publication("ab"), h.publication("ab")});
    };
    h.root("a", 0);
    EXPECT_EQ(h.scheduler->runUntil(5), 1u);
    const CommitRecord& record = h.scheduler->commitLog().at(0);
    EXPECT_EQ(record.status, CommitStatus::Committed);
    // Both messages get an id, although the second was dropped for lack of room; only {1, 0} is on
    // the bus.
    EXPECT_EQ(record.ids, (std::vector<MessageId>{{1, 0}, {1, 1}}));
    EXPECT_EQ(h.bus.pendingCount(), 1u);
    EXPECT_THAT(h.engine("a").committed, ElementsAre(0));
}

TEST(SerialLogicalScheduler, ThrowingEngineLeavesStatusTwoAndTheErrorReachesTheCaller) {
    Harness h({"a"}, {});
    // The return type is spelled out because a lambda that only throws would otherwise return
    // void, which does not fit Script.
    h.engine("a").script = [](const WorkItem&) -> WorkResult { throw std::runtime_error("engine broke"); };
    h.root("a", 3);
    h.root("a", 4, "next");
    // The exception ends the run at 3, so the item at 4 is not reached.
    EXPECT_EQ(errorText<std::runtime_error>([&] { h.scheduler->runUntil(10); }), "engine broke");
    EXPECT_EQ(h.commitSummary(), (Strings{"a/public-root:a@3 status 2 engine broke"}));
    EXPECT_THAT(h.engine("a").aborted, ElementsAre(0));
    const SchedulerSnapshot snapshot = h.scheduler->snapshot();
    ASSERT_EQ(snapshot.pending.size(), 1u);  // the failed item is gone, the next one waits
    EXPECT_EQ(snapshot.pending[0].label, "next");
}

class RecordingObserver final : public ISchedulerCommitObserver {
public:
    void onCommit(const WorkItem& item, std::span<const PublishRequest> requests,
                  std::span<const MessageId> ids) noexcept override {
        // Builds lines such as "good ab@1#0": the item's label, then connection, model time and
        // message counter for each request. A "?" marks a request without an id.
        std::string line = item.label;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            line += " " + requests[i].connectionId + "@" + std::to_string(requests[i].modelTime) + "#" +
                    (i < ids.size() ? std::to_string(ids[i].counter) : "?");
        }
        calls.push_back(line);
    }
    Strings calls;
};

TEST(SerialLogicalScheduler, ObserverHearsOfCommittedTransitionsOnly) {
    Harness h({"a", "b"}, {{"ab", "a", "b"}, {"ba", "b", "a"}});
    RecordingObserver observer;
    // The scheduler gets a plain pointer to a local, which is valid here because no run follows
    // the end of this scope.
    h.scheduler->commitObserver = &observer;
    h.engine("a").script = [&](const WorkItem& item) {
        return item.label == "bad" ? publishing({h.publication("ba")}) : publishing({h.publication("ab")});
    };
    h.root("a", 1, "good");
    h.root("a", 2, "bad");
    // The good root, the refused root and b's delivery. All three count as run, but only two reach
    // the observer.
    EXPECT_EQ(h.scheduler->runUntil(10), 3u);
    // The second line is b's delivery, labelled with its connection; it publishes nothing, so no
    // request follows.
    EXPECT_EQ(observer.calls, (Strings{"good ab@1#0", "ab"}));
}

TEST(SerialLogicalScheduler, TracesCommittedTransitionsWithTheirCausalChain) {
    // Sent at 1, "ab" reaches b at 3, and what b sends then reaches c at 6.
    Harness h({"a", "b", "c"}, {{"ab", "a", "b", 2}, {"bc", "b", "c", 3}});
    h.engine("a").script = [&](const WorkItem&) { return publishing({h.publication("ab")}); };
    h.engine("b").script = [&](const WorkItem&) {
        return publishing({h.publication("bc"), h.publication("bc")});
    };
    h.root("a", 1);
    EXPECT_EQ(h.scheduler->runUntil(10), 4u);  // a, b, and c once per message
    EXPECT_TRUE(h.recorder.validateCausality().empty());
    EXPECT_TRUE(h.recorder.complete());

    const std::vector<TraceEvent> events = h.recorder.events();
    ASSERT_EQ(events.size(), 4u);  // a's work event and message, b's two messages; c publishes nothing
    const std::uint64_t graph = graphHash(h.spec);
    for (const TraceEvent& event : events) {
        EXPECT_EQ(event.schedulingWord, "deterministic-serial");
        EXPECT_EQ(event.transportWord, "in-process");
        EXPECT_EQ(event.configHash, "config-" + event.engineId);
        EXPECT_EQ(event.graphHash, graph);
        EXPECT_EQ(event.evidenceHash, kEvidence);
        // The epoch is that of the engine that did the work: 1 for a and 2 for b.
        EXPECT_EQ(event.engineEpoch, h.epochs.at(event.engineId));
    }
    EXPECT_EQ(events[0].kind, kTraceWorkEvent);
    EXPECT_EQ(events[0].rootCause, "public-root:a");
    EXPECT_FALSE(events[0].hasMessageId);
    EXPECT_EQ(events[0].replayIdentity, kIdentity);  // from the first publication
    EXPECT_EQ(events[1].kind, kTraceMessageEvent);
    EXPECT_EQ(events[1].messageId, (MessageId{1, 0}));
    EXPECT_EQ(events[1].rootCause, "public-root:a");
    // A message sent by root work has a root cause but no parents. One sent in answer to a message
    // has that message as parent and an empty root cause.
    EXPECT_TRUE(events[1].parents.empty());
    // The time of sending, not the visible time of 3.
    EXPECT_EQ(events[1].modelTime, 1);
    for (const std::size_t i : {2u, 3u}) {
        EXPECT_EQ(events[i].engineId, "b");
        EXPECT_EQ(events[i].kind, kTraceMessageEvent);
        EXPECT_THAT(events[i].parents, ElementsAre(MessageId{1, 0}));
        EXPECT_EQ(events[i].rootCause, "");
        EXPECT_EQ(events[i].modelTime, 3);
        // Both messages come from the one transition in which b handled a's message.
        EXPECT_EQ(events[i].transitionId, 1u);
        EXPECT_EQ(events[i].payload.ownerEpoch, 2u);
    }
    // Counters run separately for each source, so b starts again at 0 under its epoch 2.
    EXPECT_EQ(events[2].messageId, (MessageId{2, 0}));
    EXPECT_EQ(events[3].messageId, (MessageId{2, 1}));
}

TEST(SerialLogicalScheduler, WorkEventIdentityForSilentTransitionsIsASetting) {
    // The recorder is bound to kIdentity in both rounds; only the identity given to the scheduler
    // changes.
    for (const std::string& identity : {std::string("orchestration"), kIdentity}) {
        SCOPED_TRACE(identity);
        Harness h({"a"}, {}, 1024, identity);
        // Nothing is published, so there is no publication to take an identity from and the
        // scheduler's own setting is used.
        h.engine("a").script = [](const WorkItem& item) {
            return item.kind == WorkKind::Root ? publishing({}, {wakeup(2, "tick")}) : publishing({});
        };
        h.root("a", 1);
        EXPECT_EQ(h.scheduler->runUntil(5), 2u);
        if (identity == kIdentity) {
            ASSERT_EQ(h.recorder.eventCount(), 2u);
            EXPECT_EQ(h.recorder.events()[0].kind, kTraceWorkEvent);
            EXPECT_EQ(h.recorder.events()[1].kind, kTraceWakeupEvent);
            // The trace names the wakeup's label as the cause, not the root work that asked for
            // it.
            EXPECT_EQ(h.recorder.events()[1].rootCause, "tick");
        } else {
            // The recorder refuses the foreign identity; the run does not notice.
            EXPECT_EQ(h.recorder.eventCount(), 0u);
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
