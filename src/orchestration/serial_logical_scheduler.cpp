/*
 * Runs engine work one item at a time, in the order of a single sorted queue. runUntil moves due
 * bus messages into that queue, takes out the first item and passes it to runTransition, which
 * lets the engine process it, turns its publications into bus requests, checks its wake-ups,
 * publishes the batch and then commits or aborts. Engines, adapters and routes are bound once, in
 * the constructor. The steps share now_, the queue, one reused transition, one reused trace event
 * and one spare queue node, and nothing here locks them.
 */
#include "orchestration/serial_logical_scheduler.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/validator.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::string_view kSchedulingWord{"deterministic-serial"};
constexpr std::string_view kTransportWord{"in-process"};
constexpr std::string_view kForeignConnection{
    "engine attempted publish through undeclared/foreign connection"};
constexpr std::string_view kBadWakeup{"invalid, past or duplicate engine wakeup"};
constexpr std::size_t kFirstCommitLogCapacity = 256;

// The text another platform's map::at raised for a missing key; callers match on it.
template <typename Map, typename Key>
auto& strictLookup(Map& map, const Key& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

}  // namespace

// A ring that keeps the last kCapacity entries. Were the capacity 4, the fifth push would
// overwrite slot 0 and move start_ to 1, so that describe reads slots 1, 2, 3, 0, oldest first.
void SerialLogicalScheduler::CausalTail::push(std::string_view engineId, std::string_view label) {
    std::string* slot;
    if (size_ < kCapacity) {
        slot = &texts_[(start_ + size_) % kCapacity];
        ++size_;
    } else {
        slot = &texts_[start_];
        start_ = (start_ + 1) % kCapacity;
    }
    // Assigning into the kept string reuses its buffer, so the hot loop does not allocate.
    slot->assign(engineId);
    slot->push_back('/');
    slot->append(label);
}

std::string SerialLogicalScheduler::CausalTail::describe() const {
    std::string text;
    for (std::size_t i = 0; i < size_; ++i) {
        text += ' ';
        text += texts_[(start_ + i) % kCapacity];
    }
    return text;
}

SerialLogicalScheduler::SerialLogicalScheduler(SystemSpec spec, IMessageBus* bus,
                                               const std::map<Id<EngineTag>, EngineBinding>& engines,
                                               std::uint64_t zeroTimeTransitionLimit,
                                               const std::map<std::string, AdapterBinding>& adapters,
                                               TensorStore* store, ITraceSink* traceSink,
                                               std::uint64_t evidenceHash, std::string workEventIdentity)
    : spec_(std::move(spec)),
      bus_(bus),
      store_(store),
      zeroTimeTransitionLimit_(zeroTimeTransitionLimit),
      traceSink_(traceSink),
      graphHash_(0),
      evidenceHash_(evidenceHash),
      workEventIdentity_(std::move(workEventIdentity)) {
    // The spec is checked before anything is derived from it. Bound engines and routes then hold
    // pointers into spec_.engines and spec_.adapters, so those lists must not change once
    // construction is done.
    requireValidSpec(spec_);
    if (zeroTimeTransitionLimit_ == 0) {
        throw std::invalid_argument("zero-time transition limit must be positive");
    }
    if (bus_ == nullptr) {
        throw std::invalid_argument("scheduler requires a message bus");
    }
    bindEngines(engines);
    bindAdapters(adapters);
    if (!spec_.adapters.empty() && store_ == nullptr) {
        throw std::invalid_argument("adapter execution requires tensor store");
    }
    // Each route keeps the connection's source engine, against which buildRequests checks the
    // publisher, and its adapter, null for a direct connection. Resolving both here spares a
    // search of the spec for each publication.
    for (const ConnectionSpec& connection : spec_.connections) {
        routes_.emplace(connection.id, Route{connection.from.engine, findAdapter(connection)});
    }
    graphHash_ = graphHash(spec_);
    // These four fields are the same for every event, so they are set once; traceCommitted
    // rewrites only the others.
    traceEvent_.schedulingWord = kSchedulingWord;
    traceEvent_.transportWord = kTransportWord;
    traceEvent_.graphHash = graphHash_;
    traceEvent_.evidenceHash = evidenceHash_;
}

void SerialLogicalScheduler::bindEngines(const std::map<Id<EngineTag>, EngineBinding>& engines) {
    for (const EngineSpec& declared : spec_.engines) {
        const auto found = engines.find(Id<EngineTag>(declared.id));
        // Epoch 0 is refused because enqueue reads 0 in a work item as "not set" and fills in the
        // bound epoch.
        if (found == engines.end() || found->second.epoch == 0 || found->second.engine == nullptr) {
            throw std::invalid_argument("missing live engine binding: " + declared.id);
        }
        engines_.emplace(declared.id, BoundEngine{found->second, &declared});
    }
    // Every declared engine was found above, so with distinct ids a differing count can only mean
    // extra bindings: a spec of A and B given A, B and C compares 3 with 2 and is refused.
    if (engines.size() != spec_.engines.size()) {
        throw std::invalid_argument("scheduler bindings contain undeclared engine");
    }
}

// Follows the same rules as bindEngines: each declared adapter needs a non-null binding with a
// non-zero epoch, and extra bindings are refused by count.
void SerialLogicalScheduler::bindAdapters(const std::map<std::string, AdapterBinding>& adapters) {
    for (const AdapterSpec& declared : spec_.adapters) {
        const auto found = adapters.find(declared.id);
        if (found == adapters.end() || found->second.epoch == 0 || found->second.adapter == nullptr) {
            throw std::invalid_argument("missing live adapter binding: " + declared.id);
        }
        adapters_.emplace(declared.id, found->second);
    }
    if (adapters.size() != spec_.adapters.size()) {
        throw std::invalid_argument("scheduler bindings contain undeclared adapter");
    }
}

const AdapterSpec* SerialLogicalScheduler::findAdapter(const ConnectionSpec& connection) const {
    if (!connection.through) {
        return nullptr;
    }
    const auto found = std::find_if(spec_.adapters.begin(), spec_.adapters.end(),
                                    [&](const AdapterSpec& a) { return a.id == *connection.through; });
    return found == spec_.adapters.end() ? nullptr : &*found;
}

// Accepts work from outside at the current time or later: with now_ at 100, an item at 100 is
// queued and one at 99 refused. An item that leaves its epoch at 0 takes the engine's bound epoch
// in enqueue.
void SerialLogicalScheduler::schedule(WorkItem item) {
    // The time goes before the engine; enqueue checks it again for the work the scheduler makes itself.
    if (item.modelTime < now_) {
        throw std::invalid_argument("work cannot be scheduled into causal past");
    }
    const auto engine = engines_.find(item.engineId);
    if (engine == engines_.end()) {
        throw std::invalid_argument("work targets unknown engine: " + item.engineId);
    }
    QueueNode node = spareNode();
    node.value() = std::move(item);
    enqueue(std::move(node), engine->second);
}

// Hands out a queue node for reuse, so that a steady run need not allocate one per item. A reused
// node still holds the previous item's values, so the caller must set every field. With no spare
// at hand, one is made by extracting it from a temporary set, since a node handle that owns an
// element can only come out of a container.
SerialLogicalScheduler::QueueNode SerialLogicalScheduler::spareNode() {
    if (spareNode_) {
        return std::move(spareNode_);
    }
    std::set<WorkItem, WorkOrder> one;
    one.emplace();
    return one.extract(one.begin());
}

// The one way for new work to enter the queue. Every check precedes the insertion, so a refusal
// leaves the queue as it was and the node is freed with its item.
void SerialLogicalScheduler::enqueue(QueueNode node, const BoundEngine& engine) {
    WorkItem& item = node.value();
    if (item.modelTime < now_) {
        throw std::invalid_argument("work cannot be scheduled into causal past");
    }
    const std::uint64_t epoch = engine.binding.epoch;
    // With a bound epoch of 3, an item carrying 0 becomes 3, one carrying 3 passes and one
    // carrying 2 is refused as stale.
    if (item.engineEpoch == 0) {
        item.engineEpoch = epoch;
    } else if (item.engineEpoch != epoch) {
        throw std::invalid_argument("work targets stale engine epoch: " + item.engineId);
    }
    if (item.message && item.kind != WorkKind::Message) {
        throw std::invalid_argument("only message work may carry an envelope");
    }
    // Uniqueness is decided by the queue's ordering, not by comparing whole items: two items that
    // it ranks as equal are duplicates even if their other fields differ.
    if (!queue_.insert(std::move(node)).inserted) {
        throw std::invalid_argument("duplicate canonical work identity");
    }
}

// The items are copied in queue order, so the first is the next to run. Messages still waiting on
// the bus are not among them.
SchedulerSnapshot SerialLogicalScheduler::snapshot() const {
    return SchedulerSnapshot{now_, nextTransitionId_, std::vector<WorkItem>(queue_.begin(), queue_.end())};
}

const SerialLogicalScheduler::BoundEngine& SerialLogicalScheduler::boundEngine(
    std::string_view engineId) const {
    return strictLookup(engines_, engineId);
}

// Drains every message visible at exactly this time, so that all of them are ranked in the queue
// before the next item is chosen. The loop depends on takeNextVisible removing what it returns; an
// empty answer right after the bus announced a message is therefore an error rather than a reason
// to try again.
void SerialLogicalScheduler::deliverVisibleMessages(std::int64_t time) {
    while (bus_->nextVisibleTime() == time) {
        std::optional<BusMessage> message = bus_->takeNextVisible(time);
        if (!message) {
            throw std::logic_error("message bus violated next-visible contract");
        }
        // Filled field by field so that a reused node keeps its string buffers.
        const BoundEngine& engine = boundEngine(message->destinationEngine);
        QueueNode node = spareNode();
        WorkItem& item = node.value();
        item.transitionId = 0;
        item.modelTime = message->visibleTime;
        item.engineId = message->destinationEngine;
        item.engineEpoch = engine.binding.epoch;
        item.kind = WorkKind::Message;
        item.label = message->connectionId;
        // The connection's sequence number keeps messages apart that arrive on one connection at
        // the same time, which would otherwise share label, engine and time.
        item.ordinal = message->connectionSequence;
        // Moved last, because the assignments above still read from the message.
        item.message = std::move(message);
        enqueue(std::move(node), engine);
    }
}

// Guards against engines that keep causing work without time moving on. The count starts again at
// 1 when the model time changes and carries over between runs. With a limit of 3, the fourth
// transition at one time throws before its engine is called, and the text lists the latest
// engine/label pairs.
void SerialLogicalScheduler::countInstant(const WorkItem& item) {
    if (!instant_ || *instant_ != item.modelTime) {
        instant_ = item.modelTime;
        instantTransitions_ = 1;
        causalTail_.clear();
    } else {
        ++instantTransitions_;
    }
    causalTail_.push(item.engineId, item.label);
    if (instantTransitions_ > zeroTimeTransitionLimit_) {
        throw std::runtime_error("zero-time livelock at " + std::to_string(now_) + " after " +
                                 std::to_string(instantTransitions_) +
                                 " transitions; causal tail:" + causalTail_.describe());
    }
}

// Turns the engine's publications into bus requests and returns a refusal text, or nothing on
// success. On a refusal or an exception the transition stays partly filled, and the caller must
// pass it to undoAdapters. requests and requestAdapters grow in step, so that index i means the
// same publication in both.
std::optional<std::string_view> SerialLogicalScheduler::buildRequests(const WorkItem& item,
                                                                      const BoundEngine& engine,
                                                                      WorkResult& result,
                                                                      Transition& transition) {
    // Publications are moved from, except their replay identities: the work event reads the first.
    for (Publication& publication : result.publications) {
        const auto route = routes_.find(publication.connectionId);
        // An engine may publish only on connections that start at itself; an unknown connection
        // gets the same refusal.
        if (route == routes_.end() || route->second.sourceEngine != item.engineId) {
            return kForeignConnection;
        }
        // Built in place; a publication that an adapter skips is taken back out.
        PublishRequest& request = transition.requests.emplace_back();
        request.connectionId = std::move(publication.connectionId);
        request.producerEpoch = engine.binding.epoch;
        request.modelTime = item.modelTime;
        request.producerTag = publication.producerTag;
        request.replayIdentity = publication.replayIdentity;
        const AdapterSpec* adapter = route->second.adapter;
        if (adapter == nullptr) {
            request.provenance = std::move(publication.provenance);
            request.payload = std::move(publication.payload);
        } else if (!runAdapter(*adapter, item, engine, publication.payload, request, transition)) {
            // Keeps the two lists aligned: for a direct publication, a skipped one and an adapted
            // one, requests holds the first and third, and requestAdapters holds null and the
            // third's adapter.
            transition.requests.pop_back();
            continue;
        }
        transition.requestAdapters.push_back(adapter);
    }
    return std::nullopt;
}

// Runs one publication through its adapter and completes the request from the result. Returns
// false when the adapter gives no output, in which case the caller drops the request. It notes in
// the transition what undoAdapters needs to reverse the step.
bool SerialLogicalScheduler::runAdapter(const AdapterSpec& adapter, const WorkItem& item,
                                        const BoundEngine& engine, const PayloadHandle& input,
                                        PublishRequest& request, Transition& transition) {
    const AdapterBinding& binding = strictLookup(adapters_, std::string_view(adapter.id));
    // An adapter is saved once, before its first transform in this transition. If it runs three
    // times, a restore still goes back to its state before the first; a second snapshot would
    // capture a half-done state.
    const bool snapshotted =
        std::any_of(transition.snapshots.begin(), transition.snapshots.end(),
                    [&](const AdapterSnapshot& s) { return s.adapter == binding.adapter; });
    if (!snapshotted) {
        transition.snapshots.push_back({binding.adapter, binding.adapter->snapshot()});
    }
    AdapterContext context;
    context.store = store_;
    context.modelTime = item.modelTime;
    context.adapterEpoch = binding.epoch;
    if (item.message) {
        context.parents.push_back(item.message->id);
    }
    context.engineEpoch = engine.binding.epoch;
    AdapterResult transformed = binding.adapter->transform(input, context);
    // Listed once even if several publications share the payload, so that it is retired once after
    // acceptance. This happens before the output is looked at, so the input of a skipped
    // publication is retired too.
    if (std::find(transition.adapterInputs.begin(), transition.adapterInputs.end(), input) ==
        transition.adapterInputs.end()) {
        transition.adapterInputs.push_back(input);
    }
    if (!transformed.output) {
        return false;
    }
    request.provenance = "adapter:" + transformed.name + ":" + transformed.version + ":" + transformed.detail;
    // Recorded before the handle is moved and before the latency check, so that an overflow below
    // still lets undoAdapters retire this output.
    transition.adapterOutputs.push_back(*transformed.output);
    request.payload = std::move(*transformed.output);
    // The latency delays only the request: an item at 1000 with a latency of 250 publishes at
    // 1250, while its own time stays 1000.
    if (__builtin_add_overflow(request.modelTime, adapter.latencyNs, &request.modelTime)) {
        throw std::overflow_error("adapter latency overflows model time");
    }
    return true;
}

// Finds wake-ups that enqueue would refuse, while the transition can still be aborted; after the
// commit it would be too late. A wake-up must not precede the item, match queued work or repeat
// another in the same result.
std::optional<std::string_view> SerialLogicalScheduler::checkWakeups(const WorkItem& item,
                                                                     const WorkResult& result) const {
    for (std::size_t i = 0; i < result.wakeups.size(); ++i) {
        const EngineWakeup& wakeup = result.wakeups[i];
        const WorkKeyView key{wakeup.modelTime, item.engineId, WorkKind::Wakeup, wakeup.label,
                              wakeup.ordinal};
        // The current time is allowed, and the running item has already left the queue. An engine
        // woken at 500 may thus ask for the same wake-up at 500 again, and the zero-time limit
        // ends such a loop.
        if (wakeup.modelTime < item.modelTime || queue_.contains(key)) {
            return kBadWakeup;
        }
        for (std::size_t j = 0; j < i; ++j) {
            const EngineWakeup& earlier = result.wakeups[j];
            if (earlier.modelTime == wakeup.modelTime && earlier.ordinal == wakeup.ordinal &&
                earlier.label == wakeup.label) {
                return kBadWakeup;
            }
        }
    }
    return std::nullopt;
}

// Reverses what runAdapter did: adapters go back to their saved state and their outputs are
// retired. Inputs are left alone. store_ needs no null check, since outputs exist only if the spec
// has adapters, and the constructor then demands a store.
void SerialLogicalScheduler::undoAdapters(Transition& transition) noexcept {
    for (const AdapterSnapshot& snapshot : transition.snapshots) {
        try {
            snapshot.adapter->restore(snapshot.bytes);
        } catch (...) {
            // Best effort: the remaining adapters and payloads still get their turn.
        }
    }
    for (const PayloadHandle& output : transition.adapterOutputs) {
        try {
            store_->retirePayload(output);
        } catch (...) {
        }
    }
}

void SerialLogicalScheduler::retireUnhandledMessage(const WorkItem& item) noexcept {
    // Engines retire the message they consume when they commit; a message whose transition ends
    // without a commit and is not put back would otherwise hold its slot until the store runs dry.
    if (!item.message || store_ == nullptr) {
        return;
    }
    try {
        store_->retirePayload(item.message->payload);
    } catch (...) {
        // An engine that already retired it leaves nothing to release.
    }
}

// Records an event for the work itself if the item has a label and no message, then one event per
// published request. A wake-up labelled "tick" with two publications gives three events, the last
// two with "tick" as root cause; a message item with two gives two events, both with that message
// as parent.
void SerialLogicalScheduler::traceCommitted(const WorkItem& item, const BoundEngine& engine,
                                            const WorkResult& result, const Transition& transition,
                                            const std::vector<MessageId>& ids) noexcept {
    // A refused or failing event ends this transition's trace output; it never fails the run. The
    // event is rebuilt in place for every transition, so its strings keep their buffers.
    try {
        TraceEvent& event = traceEvent_;
        event.engineId = item.engineId;
        event.engineEpoch = engine.binding.epoch;
        event.transitionId = item.transitionId;
        event.configHash =
            engine.spec != nullptr ? std::string_view(engine.spec->configHash) : std::string_view();
        event.adapterId.reset();
        event.adapterWeightHash.clear();
        if (!item.message && !item.label.empty()) {
            // Work kinds 2 and 3 are traced as wake-ups; only 2 is produced in this system.
            const auto kind = static_cast<std::uint8_t>(item.kind);
            event.kind = kind == 2 || kind == 3 ? kTraceWakeupEvent : kTraceWorkEvent;
            event.messageId = {};
            event.hasMessageId = false;
            event.parents.clear();
            event.rootCause = item.label;
            event.modelTime = item.modelTime;
            event.replayIdentity =
                result.publications.empty() ? workEventIdentity_ : result.publications.front().replayIdentity;
            // Cleared because the reused event may still hold the payload of an earlier
            // transition.
            event.payload = PayloadHandle{};
            traceSink_->record(event);
        }
        event.kind = kTraceMessageEvent;
        event.hasMessageId = true;
        event.parents.clear();
        if (item.message) {
            event.parents.push_back(item.message->id);
            event.rootCause.clear();
        } else {
            event.rootCause = item.label;
        }
        // Bounds the loop by both lists, so that fewer ids than requests cannot lead to a read
        // past the end.
        const std::size_t count = std::min(transition.requests.size(), ids.size());
        for (std::size_t i = 0; i < count; ++i) {
            const PublishRequest& request = transition.requests[i];
            event.messageId = ids[i];
            event.modelTime = request.modelTime;
            event.replayIdentity = request.replayIdentity;
            event.payload = request.payload;
            if (const AdapterSpec* adapter = transition.requestAdapters[i]) {
                event.adapterId = adapter->id;
                event.adapterWeightHash = adapter->weightHash;
            } else {
                // Without this reset, a direct publication that follows an adapted one would be
                // traced with the other's adapter.
                event.adapterId.reset();
                event.adapterWeightHash.clear();
            }
            traceSink_->record(event);
        }
    } catch (...) {
    }
}

// Runs all work up to and including the horizon and returns how many items were finished, failed
// ones included. now_ stays at the last item's time and does not jump to the horizon: with items
// at 40 and 120 and a horizon of 100, it ends at 40.
std::uint64_t SerialLogicalScheduler::runUntil(std::int64_t horizon) {
    if (horizon < now_) {
        throw std::invalid_argument("scheduler cannot run backwards");
    }
    std::uint64_t count = 0;
    for (;;) {
        // A message due at the same time as the first queued item goes in before that item is
        // taken, so the queue's order decides between them. A later message waits, since running
        // the item may cause earlier work.
        if (const std::optional<std::int64_t> visible = bus_->nextVisibleTime();
            visible && *visible <= horizon && (queue_.empty() || *visible <= queue_.begin()->modelTime)) {
            deliverVisibleMessages(*visible);
        }
        if (queue_.empty() || queue_.begin()->modelTime > horizon) {
            return count;
        }
        QueueNode node = queue_.extract(queue_.begin());
        WorkItem& item = node.value();
        now_ = item.modelTime;
        countInstant(item);
        // Each attempt uses up an id, even one that is aborted, so ids rise but may have gaps
        // among the committed transitions.
        item.transitionId = nextTransitionId_++;
        if (!runTransition(item)) {
            // The batch met a full block queue: the item waits in its place for a later run.
            item.transitionId = 0;
            queue_.insert(std::move(node));
            return count;
        }
        // The finished node is kept with its string buffers, for spareNode to hand out next.
        spareNode_ = std::move(node);
        ++count;
    }
}

// Only stores the limit; trimming waits for the next appendRecord, and the log may grow to twice
// this size in between.
void SerialLogicalScheduler::limitCommitLog(std::size_t keep) {
    commitLogLimit_ = keep;
}

CommitRecord& SerialLogicalScheduler::appendRecord(const WorkItem& item, CommitStatus status) {
    // With a limit of 100, an append that finds 200 records first drops the oldest 100. With a
    // limit of 0 the bound becomes 1, so the log holds just the newest record.
    if (commitLogLimit_ && commitLog_.size() >= std::max<std::size_t>(2 * *commitLogLimit_, 1)) {
        // Half the log at once, so that each record is moved once at most.
        const std::size_t drop = commitLog_.size() - *commitLogLimit_;
        commitLog_.erase(commitLog_.begin(), commitLog_.begin() + static_cast<std::ptrdiff_t>(drop));
        // Keeps positions recoverable: entry i of the log is record i plus this count since the
        // start.
        droppedCommitRecords_ += drop;
    }
    // The log grows in steps of four times its size rather than two: a long run then moves its records
    // to a new buffer, and touches fresh memory for them, far fewer times. Capacity that is reserved
    // but not yet written costs address space only.
    if (commitLog_.size() == commitLog_.capacity()) {
        // From empty, the requested capacities are 256, 1024, 4096 and so on.
        commitLog_.reserve(std::max(kFirstCommitLogCapacity, 4 * commitLog_.capacity()));
    }
    if (status != CommitStatus::Committed) {
        ++uncommittedRecords_;
    }
    // The returned reference lasts only until the next append, which may erase or move records.
    CommitRecord& record = commitLog_.emplace_back();
    record.transitionId = item.transitionId;
    record.modelTime = item.modelTime;
    record.engineId = item.engineId;
    record.kind = item.kind;
    record.label = item.label;
    record.ordinal = item.ordinal;
    record.status = status;
    return record;
}

// Carries one item from processing to commit. Returns true when the item is finished, committed or
// failed, and false when the bus had no room and the item must be tried again. Whatever may refuse
// the transition comes before the batch is accepted, because published messages are not taken back
// here. An exception while processing or building requests is logged as Raised and ends the run,
// whereas a refusal is logged as Failed and the run goes on.
bool SerialLogicalScheduler::runTransition(const WorkItem& item) {
    const BoundEngine& engine = boundEngine(item.engineId);
    IEngine& target = *engine.binding.engine;

    WorkResult result;
    try {
        result = target.processWork(item);
    } catch (const std::exception& error) {
        target.abort(item.transitionId);
        retireUnhandledMessage(item);
        appendRecord(item, CommitStatus::Raised).reason = error.what();
        throw;
    }

    Transition& transition = transition_;
    // The transition is reused, so leftovers must go first; otherwise undoAdapters could restore
    // adapters to the state of an earlier item.
    transition.clear();
    std::optional<std::string_view> refusal;
    try {
        refusal = buildRequests(item, engine, result, transition);
    } catch (const std::exception& error) {
        undoAdapters(transition);
        target.abort(item.transitionId);
        retireUnhandledMessage(item);
        appendRecord(item, CommitStatus::Raised).reason = error.what();
        throw;
    }
    if (!refusal) {
        refusal = checkWakeups(item, result);
    }
    BatchPublishResult batch;
    if (!refusal) {
        batch = bus_->publishBatch(transition.requests);
    }
    if (refusal || batch.status != PublishStatus::Accepted) {
        undoAdapters(transition);
        target.abort(item.transitionId);
        // Leaves no commit record and keeps the item's message payload, as the engine will need it
        // when the item runs again.
        if (!refusal && batch.status == PublishStatus::QueueFull) {
            return false;
        }
        retireUnhandledMessage(item);
        CommitRecord& record = appendRecord(item, CommitStatus::Failed);
        if (refusal) {
            record.reason = *refusal;
        } else {
            record.reason = std::move(batch.reason);
        }
        return true;
    }

    // Retired only now that the batch is accepted: the bus carries the adapters' outputs, and no
    // abort can follow that would still need the inputs.
    for (const PayloadHandle& input : transition.adapterInputs) {
        store_->retirePayload(input);
    }
    target.commit(item.transitionId);
    CommitRecord& record = appendRecord(item, CommitStatus::Committed);
    // The ids move into the record, so the code below must read them there and not from batch.
    record.ids = std::move(batch.ids);
    const std::vector<MessageId>& ids = record.ids;
    if (commitObserver != nullptr) {
        commitObserver->onCommit(item, transition.requests, ids);
    }
    if (traceSink_ != nullptr) {
        traceCommitted(item, engine, result, transition, ids);
    }
    for (EngineWakeup& wakeup : result.wakeups) {
        QueueNode node = spareNode();
        WorkItem& next = node.value();
        next.transitionId = 0;
        next.modelTime = wakeup.modelTime;
        next.engineId = item.engineId;
        next.engineEpoch = engine.binding.epoch;
        next.kind = WorkKind::Wakeup;
        next.label = std::move(wakeup.label);
        next.ordinal = wakeup.ordinal;
        // A reused node may still carry the last item's message, and enqueue refuses wake-up work
        // with an envelope.
        next.message.reset();
        enqueue(std::move(node), engine);
    }
    return true;
}

}  // namespace Trelvik::Core::Orchestration
