/*
 * Routes messages between engines through one queue that spans all connections and is ordered by a
 * key beginning with visible time, so taking the next message means looking at the first entry.
 * Publishing checks a request, gives it an identity from its producer epoch's counter and applies
 * the connection's overflow policy. It changes the containers in place and journals each change; a
 * call then ends in finish, which keeps the changes, or in undo, which replays the journal
 * backwards. Taking and withdrawing bypass the journal and detach a message directly. Payloads
 * that will not be delivered are collected and retired in the store at the start of the next
 * publish, take or withdraw.
 */
#include "orchestration/serial_message_bus.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "orchestration/encoding/stable_hash.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/validator.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A message counter or connection sequence that has reached this value is refused in refusal, so
// the later increments never wrap to 0.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// In bytes and inclusive: a text of 255 bytes passes, one of 256 is refused.
constexpr std::size_t kMetadataLimit = 255;

// Joins several lambdas into one visitor, so undo can give std::visit one handler per journal
// entry type.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Returns a reference into the given spec. A miss means validation and this lookup disagree, hence
// a logic_error rather than a refusal.
const PortSpec& declaredPort(const SystemSpec& spec, const EndpointSpec& endpoint) {
    for (const EngineSpec& engine : spec.engines) {
        if (engine.id != endpoint.engine) {
            continue;
        }
        for (const PortSpec& port : engine.ports) {
            if (port.id == endpoint.port) {
                return port;
            }
        }
    }
    throw std::logic_error("validated connection endpoint is not declared: " + endpoint.engine + "." +
                           endpoint.port);
}

// With an adapter in between, the payload that reaches the bus is the adapter's output, so
// requests are checked against the adapter's port and not the engine's.
const PortSpec& resolvedSourcePort(const SystemSpec& spec, const ConnectionSpec& connection) {
    if (!connection.through) {
        return declaredPort(spec, connection.from);
    }
    for (const AdapterSpec& adapter : spec.adapters) {
        if (adapter.id == *connection.through) {
            return adapter.output;
        }
    }
    throw std::logic_error("validated connection adapter is not declared: " + *connection.through);
}

// Relies on ids being ordered by epoch first and counter second: the search lands on the epoch's
// lowest id or, if it has none, on a later epoch. With ids {3,7} and {5,0}, asking for epoch 4
// lands on {5,0} and yields false.
template <typename Ids>
bool holdsEpoch(const Ids& ids, std::uint64_t epoch) {
    const auto it = ids.lower_bound(MessageId{epoch, 0});
    if (it == ids.end()) {
        return false;
    }
    // Serves both the queued index, a map keyed by id, and the delivered ids, a plain set.
    if constexpr (requires { it->first; }) {
        return it->first.producerEpoch == epoch;
    } else {
        return it->producerEpoch == epoch;
    }
}

PublishResult refused(PublishStatus status, std::string reason) {
    return {status, std::nullopt, std::move(reason)};
}

}  // namespace

// Makes room before a container changes, so that appending the matching entry afterwards needs no
// allocation and no change goes unjournaled. Growth at least doubles: with 4 of 4 entries used,
// one more asks for 8.
void SerialMessageBus::Journal::reserve(std::size_t more) {
    if (entries.capacity() - entries.size() < more) {
        entries.reserve(std::max(entries.size() + more, 2 * entries.capacity()));
    }
}

SerialMessageBus::SerialMessageBus(SystemSpec spec, TensorStore* store)
    : spec_(std::move(spec)), store_(store) {
    // Comes first because the port lookups and the unique-id assumption below depend on a valid
    // spec.
    requireValidSpec(spec_);
    for (const ConnectionSpec& declared : spec_.connections) {
        ConnectionState state;
        state.spec = declared;
        state.sourcePort = resolvedSourcePort(spec_, declared);
        state.destinationPort = declaredPort(spec_, declared.to);
        state.capacity = declared.queueCapacity.value_or(0);
        state.policy = declared.overflow.value_or(OverflowPolicy::Block);
        // These policies pick a queued victim by its sequence, so they alone maintain the
        // per-connection sequence index; Block and DropNewest spare themselves that work.
        state.evicts = state.policy == OverflowPolicy::Latest || state.policy == OverflowPolicy::DropOldest ||
                       state.policy == OverflowPolicy::Coalesce;
        // Every drop record of the connection carries this hash. It covers id, policy number and
        // capacity: connection "a" with policy number 1 and capacity 4 hashes "a:1:4".
        state.dropId = stableHash64(declared.id + ":" + std::to_string(static_cast<unsigned>(state.policy)) +
                                    ":" + std::to_string(state.capacity));
        // Compared by subtraction because the sum itself could wrap. The total later bounds both
        // the drop records and the remembered delivered ids.
        if (state.capacity > kMaxU64 - aggregateCapacity_) {
            throw std::overflow_error("aggregate queue capacity overflow");
        }
        aggregateCapacity_ += state.capacity;
        connections_.push_back(std::move(state));
        producers_.push_back({declared.from.engine, std::nullopt});
    }
    // Validation guarantees unique connection ids.
    std::sort(connections_.begin(), connections_.end(),
              [](const ConnectionState& a, const ConnectionState& b) { return a.spec.id < b.spec.id; });
    // No epoch is recorded yet, so the entries of one engine are alike and collapse into one. Its
    // connections then share a single producer epoch.
    std::sort(producers_.begin(), producers_.end(),
              [](const Producer& a, const Producer& b) { return a.engine < b.engine; });
    producers_.erase(std::unique(producers_.begin(), producers_.end()), producers_.end());
    // The rank is the index in the sorted vector, which lets a queue key find its connection
    // without a search. It follows the connection id, not the declaration order. The vector must
    // not be reordered or resized after this, since keys hold ranks and journal entries hold
    // pointers into it.
    for (std::size_t rank = 0; rank < connections_.size(); ++rank) {
        ConnectionState& state = connections_[rank];
        state.rank = static_cast<std::uint32_t>(rank);
        state.producer = static_cast<std::size_t>(
            std::lower_bound(producers_.begin(), producers_.end(), state.spec.from.engine,
                             [](const Producer& p, const std::string& engine) { return p.engine < engine; }) -
            producers_.begin());
    }
}

// Binary search over the order set up by the constructor; null for an unknown id.
SerialMessageBus::ConnectionState* SerialMessageBus::findConnection(std::string_view id) {
    const auto found =
        std::lower_bound(connections_.begin(), connections_.end(), id,
                         [](const ConnectionState& c, std::string_view key) { return c.spec.id < key; });
    return found == connections_.end() || found->spec.id != id ? nullptr : &*found;
}

// A refusal is returned without undo, unlike in publishBatch. A rejected request has changed
// nothing, whereas one that met a full blocking queue leaves its newly recorded producer epoch in
// place.
PublishResult SerialMessageBus::publish(const PublishRequest& request) {
    retireUndelivered();
    PublishResult result;
    try {
        result = publishOne(request);
        finish();
    } catch (...) {
        undo();
        throw;
    }
    return result;
}

// Ids come back in request order and include messages dropped by policy, because a drop counts as
// success and does not stop the batch.
BatchPublishResult SerialMessageBus::publishBatch(std::span<const PublishRequest> requests) {
    retireUndelivered();
    BatchPublishResult batch;
    try {
        batch.ids.reserve(requests.size());
        for (const PublishRequest& request : requests) {
            PublishResult result = publishOne(request);
            // Takes back the earlier requests too. With one free place on a blocking connection
            // and two requests for it, the first is queued, the second finds the queue full, and
            // undo removes the first and restores its counter.
            if (result.status == PublishStatus::QueueFull || result.status == PublishStatus::Rejected) {
                undo();
                return {result.status, {}, std::move(result.reason)};
            }
            if (result.id) {
                batch.ids.push_back(*result.id);
            }
        }
        finish();
    } catch (...) {
        undo();
        throw;
    }
    return batch;
}

// Leaves journal entries behind, so the caller must end with finish or undo before another
// operation starts.
PublishResult SerialMessageBus::publishOne(const PublishRequest& request) {
    ConnectionState* const found = findConnection(request.connectionId);
    if (found == nullptr) {
        return refused(PublishStatus::Rejected, "unknown connection");
    }
    ConnectionState& connection = *found;
    if (const char* reason = refusal(request, connection)) {
        return refused(PublishStatus::Rejected, reason);
    }

    const std::uint64_t epoch = request.producerEpoch;
    recordProducerEpoch(connection, epoch);
    // The counter belongs to the epoch, not to the connection: messages an engine sends over
    // different connections in one epoch share one numbering, starting at 0.
    const MessageId id{epoch, nextCounter(epoch)};
    if (connection.queued < connection.capacity) {
        setCounter(epoch, id.counter + 1);
        enqueue(connection, request, id);
        return {PublishStatus::Accepted, id, {}};
    }

    // Tested before the counter advances, so a blocked message uses up no identity and a retry can
    // get the same one.
    if (connection.policy == OverflowPolicy::Block) {
        return refused(PublishStatus::QueueFull, "connection queue is full");
    }
    // From here the identity is spent even if the message is dropped, since the drop record names
    // it.
    setCounter(epoch, id.counter + 1);
    if (connection.policy == OverflowPolicy::DropNewest) {
        // The connection sequence stays unchanged, because enqueue alone advances it. Sequences
        // therefore have no gap for a message dropped on arrival, while epoch counters do.
        appendDropRecord(DropKind::DropNewest, connection, {id});
        journal_.undelivered.push_back(request.payload);
        return {PublishStatus::Dropped, id, "drop_newest"};
    }
    // A full evicting connection has an index entry for each queued message, so an empty index
    // here means a capacity of 0 or counts that disagree.
    if (connection.queuedBySequence.empty()) {
        throw std::logic_error("connection accounting has no overflow victim");
    }
    // drop_oldest takes the lowest sequence; latest and coalesce the newest queued message.
    const bool oldest = connection.policy == OverflowPolicy::DropOldest;
    // Copied, because evict removes the index node that holds the key. With sequences 4, 5 and 6
    // queued, drop_oldest picks 4 and the other two policies pick 6; the new message gets 7 in
    // each case.
    const QueueKey victim =
        oldest ? connection.queuedBySequence.begin()->second : connection.queuedBySequence.rbegin()->second;
    const DropKind kind = oldest                                        ? DropKind::DropOldest
                          : connection.policy == OverflowPolicy::Latest ? DropKind::Latest
                                                                        : DropKind::Coalesce;
    // Evicting before enqueuing keeps the count within capacity: from 3 of 3 it goes to 2 and back
    // to 3.
    evict(connection, victim);
    appendDropRecord(kind, connection, {victim.id, id});
    enqueue(connection, request, id);
    return {PublishStatus::Accepted, id, {}};
}

// Changes nothing and returns the first failing check as fixed text, or null when the request may
// go ahead. The order of the checks decides which reason the caller sees.
const char* SerialMessageBus::refusal(const PublishRequest& request,
                                      const ConnectionState& connection) const {
    const PayloadHandle& payload = request.payload;
    // Epoch 0 is refused even when both sides agree on it.
    if (request.producerEpoch == 0 || request.producerEpoch != payload.ownerEpoch) {
        return "payload owner epoch differs from producer epoch";
    }
    if (!payload.sealed) {
        return "payload must be sealed before publish";
    }
    if (payload.storeId.empty() || payload.generation == 0) {
        return "payload handle has no store or generation";
    }
    // Without a store, handles are checked for form alone.
    if (store_ != nullptr && !store_->validate(payload)) {
        return "payload handle is stale, foreign or not sealed in its tensor store";
    }
    if (payload.storeId.size() > kMetadataLimit || request.provenance.size() > kMetadataLimit ||
        request.replayIdentity.size() > kMetadataLimit) {
        return "message metadata exceeds bounded alpha.1 limit";
    }
    const PortSpec& source = connection.sourcePort;
    if (payload.descriptor.schema != source.schema || payload.descriptor.shape != source.shape ||
        payload.descriptor.dtype != source.dtype) {
        return "payload schema/shape/dtype differs from resolved source port";
    }
    // Excluding negative times first keeps the subtraction in range, and the subtraction avoids
    // the sum that could overflow. For a model time 5 below the maximum, a delay of 5 passes and
    // one of 6 is refused.
    if (request.modelTime < 0 ||
        connection.spec.delayNs > std::numeric_limits<std::int64_t>::max() - request.modelTime) {
        return "invalid or overflowing model time";
    }
    // Epochs of a producer never go back. With 5 recorded, 4 is stale, 5 continues and 6 takes
    // over once recorded.
    const std::optional<std::uint64_t>& recorded = producers_[connection.producer].epoch;
    if (recorded && request.producerEpoch < *recorded) {
        return "stale producer epoch";
    }
    // A message id holds just epoch and counter, so an epoch shared by two engines would no longer
    // tell their messages apart.
    const auto owner = epochOwners_.find(request.producerEpoch);
    if (owner != epochOwners_.end() && owner->second != connection.producer) {
        return "producer epoch is already owned by another engine";
    }
    if (nextCounter(request.producerEpoch) == kMaxU64 || connection.nextSequence == kMaxU64) {
        return "message identity or connection sequence exhausted";
    }
    return nullptr;
}

// Moves the producer to a newer epoch and gives up ownership of the previous one; does nothing
// when the epoch is already recorded.
void SerialMessageBus::recordProducerEpoch(const ConnectionState& connection, std::uint64_t epoch) {
    std::optional<std::uint64_t>& recorded = producers_[connection.producer].epoch;
    if (recorded && *recorded >= epoch) {
        return;
    }
    // Room for the most entries this method appends itself: owner added, owner removed and epoch
    // set. releaseEpoch reserves its own.
    journal_.reserve(3);
    epochOwners_.emplace(epoch, connection.producer);
    const std::optional<std::uint64_t> replaced = recorded;
    recorded = epoch;
    journal_.entries.emplace_back(Journal::OwnerAdded{epoch});
    if (!replaced) {
        journal_.entries.emplace_back(Journal::ProducerEpochSet{connection.producer, std::nullopt});
        return;
    }
    // The extracted node lives on in the journal, so undo can put it back without allocating.
    journal_.entries.emplace_back(Journal::OwnerRemoved{epochOwners_.extract(*replaced)});
    journal_.entries.emplace_back(Journal::ProducerEpochSet{connection.producer, replaced});
    // Must follow the removal of the owner, or the old epoch would still count as in use. If
    // messages of that epoch are still queued or remembered, its counter stays until they are
    // gone.
    releaseEpoch(&journal_, *replaced);
}

std::uint64_t SerialMessageBus::nextCounter(std::uint64_t epoch) const {
    const auto counter = epochCounters_.find(epoch);
    return counter == epochCounters_.end() ? 0 : counter->second;
}

// Journals the previous value, or none for a new epoch, so that undo knows whether to restore the
// counter or erase it.
void SerialMessageBus::setCounter(std::uint64_t epoch, std::uint64_t value) {
    journal_.reserve(1);
    const auto counter = epochCounters_.find(epoch);
    if (counter == epochCounters_.end()) {
        epochCounters_.emplace(epoch, value);
        journal_.entries.emplace_back(Journal::CounterSet{epoch, std::nullopt});
        return;
    }
    journal_.entries.emplace_back(Journal::CounterSet{epoch, counter->second});
    counter->second = value;
}

// An epoch's counter must survive while a producer owns the epoch or one of its ids is queued or
// remembered as delivered; restarting at 0 could then repeat such an id.
bool SerialMessageBus::epochInUse(std::uint64_t epoch) const {
    return epochOwners_.contains(epoch) || holdsEpoch(queuedIndex_, epoch) ||
           holdsEpoch(deliveredIds_, epoch);
}

// A forgotten epoch counts its messages from 0 again.
void SerialMessageBus::releaseEpoch(Journal* journal, std::uint64_t epoch) {
    if (epochInUse(epoch) || !epochCounters_.contains(epoch)) {
        return;
    }
    // Takes and withdrawals pass no journal because they are not rolled back. A publish passes
    // one, and the extracted counter waits there for a possible undo.
    if (journal == nullptr) {
        epochCounters_.erase(epoch);
        return;
    }
    journal->reserve(1);
    journal->entries.emplace_back(Journal::CounterRemoved{epochCounters_.extract(epoch)});
}

void SerialMessageBus::appendDropRecord(DropKind kind, const ConnectionState& connection,
                                        std::vector<MessageId> ids) {
    // Old records are not trimmed here but in finish, so during a publish the newest record is the
    // one undo has to pop.
    journal_.reserve(1);
    dropRecords_.push_back({kind, connection.spec.id, std::move(ids), "capacity", connection.dropId});
    journal_.entries.emplace_back(Journal::DropAppended{});
}

namespace {

// A node of map type Map holding a default entry, for when no spare one is left.
template <typename Map>
typename Map::node_type freshNode() {
    // A node handle cannot be built directly, so an entry is made in a temporary map and extracted
    // from it.
    Map one;
    one.try_emplace(typename Map::key_type{});
    return one.extract(one.begin());
}

std::set<MessageId>::node_type freshIdNode() {
    std::set<MessageId> one;
    one.emplace();
    return one.extract(one.begin());
}

// A spare node still holds its former key and contents, so the caller must overwrite all of them.
template <typename Map>
typename Map::node_type nodeFrom(auto& spares) {
    typename Map::node_type node = spares.take();
    return node ? std::move(node) : freshNode<Map>();
}

}  // namespace

// Everything that can fail (nodes, string copies, journal room) happens before the first container
// changes; the insertions themselves cannot fail.
void SerialMessageBus::enqueue(ConnectionState& connection, const PublishRequest& request,
                               const MessageId& id) {
    // refusal has ruled out overflow of this sum. A message sent at 100 over a connection with a
    // delay of 25 becomes visible at 125.
    const QueueKey key{request.modelTime + connection.spec.delayNs, connection.rank, connection.nextSequence,
                       id};
    Queue::node_type queued = nodeFrom<Queue>(spareMessages_);
    QueuedIndex::node_type index = nodeFrom<QueuedIndex>(spareIndexNodes_);
    QueuedBySequence::node_type sequence;
    if (connection.evicts) {
        sequence = nodeFrom<QueuedBySequence>(spareSequenceNodes_);
    }
    journal_.reserve(1);

    // Assigned field by field, so a reused node keeps its buffers.
    QueuedMessage& message = queued.mapped();
    message.producerTag = request.producerTag;
    message.provenance = request.provenance;
    message.replayIdentity = request.replayIdentity;
    message.payload = request.payload;
    // A key can be changed only while its node is outside a container, so all keys are set before
    // the insertions.
    queued.key() = key;
    index.key() = id;
    index.mapped() = key;
    queue_.insert(std::move(queued));
    queuedIndex_.insert(std::move(index));
    if (connection.evicts) {
        sequence.key() = key.connectionSequence;
        sequence.mapped() = key;
        connection.queuedBySequence.insert(std::move(sequence));
    }
    ++connection.queued;
    ++connection.nextSequence;
    journal_.entries.emplace_back(Journal::Enqueued{&connection, key});
}

// The key must belong to a queued message of an evicting connection. The three extracted nodes
// move into the journal, from where undo reinserts them and finish recycles them.
void SerialMessageBus::evict(ConnectionState& connection, const QueueKey& key) {
    journal_.reserve(1);
    const auto victim = queue_.find(key);
    // Noted for retirement, which has to wait until the publish succeeds: after an undo the
    // message is back in the queue and needs its payload.
    journal_.undelivered.push_back(victim->second.payload);
    Journal::Evicted entry{&connection, queue_.extract(victim), queuedIndex_.extract(key.id),
                           connection.queuedBySequence.extract(key.connectionSequence)};
    --connection.queued;
    journal_.entries.emplace_back(std::move(entry));
}

// Removes the message from every index and from its connection's count, and hands its node to the
// caller. Nothing is journaled, as the callers are takes, withdrawals and undo itself.
SerialMessageBus::Queue::node_type SerialMessageBus::detach(const QueueKey& key) {
    Queue::node_type node = queue_.extract(key);
    spareIndexNodes_.keep(queuedIndex_.extract(key.id));
    ConnectionState& connection = connections_[key.connectionRank];
    if (connection.evicts) {
        spareSequenceNodes_.keep(connection.queuedBySequence.extract(key.connectionSequence));
    }
    --connection.queued;
    return node;
}

// The only step that can fail comes first, so a failure here is still undone in full.
void SerialMessageBus::finish() {
    unretired_.reserve(unretired_.size() + journal_.undelivered.size());
    std::move(journal_.undelivered.begin(), journal_.undelivered.end(), std::back_inserter(unretired_));
    journal_.undelivered.clear();
    // Keeps the newest records, at most as many as all queues can hold together.
    while (dropRecords_.size() > aggregateCapacity_) {
        dropRecords_.pop_front();
    }
    // Nodes of evicted messages were held back for undo; now they can serve later messages.
    for (Journal::Entry& entry : journal_.entries) {
        if (auto* evicted = std::get_if<Journal::Evicted>(&entry)) {
            spareMessages_.keep(std::move(evicted->message));
            spareIndexNodes_.keep(std::move(evicted->index));
            spareSequenceNodes_.keep(std::move(evicted->sequence));
        }
    }
    journal_.entries.clear();
}

// Works from the newest entry to the oldest, since later changes build on earlier ones. If a
// counter went from 3 to 4 to 5, its entries restore 4 and then 3; a replacement leaves the queue
// before its victim returns.
void SerialMessageBus::undo() noexcept {
    const auto revert = Overloaded{
        [this](Journal::ProducerEpochSet& entry) { producers_[entry.producer].epoch = entry.previous; },
        [this](Journal::OwnerAdded& entry) { epochOwners_.erase(entry.epoch); },
        [this](Journal::OwnerRemoved& entry) { epochOwners_.insert(std::move(entry.node)); },
        [this](Journal::CounterSet& entry) {
            if (entry.previous) {
                epochCounters_.find(entry.epoch)->second = *entry.previous;
            } else {
                epochCounters_.erase(entry.epoch);
            }
        },
        [this](Journal::CounterRemoved& entry) { epochCounters_.insert(std::move(entry.node)); },
        [this](Journal::DropAppended&) { dropRecords_.pop_back(); },
        [this](Journal::Enqueued& entry) {
            spareMessages_.keep(detach(entry.key));
            // Gives the sequence number back, so the next message on the connection continues
            // without a gap.
            --entry.connection->nextSequence;
        },
        [this](Journal::Evicted& entry) {
            queue_.insert(std::move(entry.message));
            queuedIndex_.insert(std::move(entry.index));
            entry.connection->queuedBySequence.insert(std::move(entry.sequence));
            ++entry.connection->queued;
        },
    };
    for (auto entry = journal_.entries.rbegin(); entry != journal_.entries.rend(); ++entry) {
        std::visit(revert, *entry);
    }
    journal_.entries.clear();
    // Dropped without retiring anything: evicted payloads are in the queue again, and those of
    // refused messages stay with the caller.
    journal_.undelivered.clear();
}

// Rebuilds what the key and the connection determine, which is why queued messages store just
// their own fields. The schema can come from the port because refusal required the payload's to be
// equal.
std::optional<BusMessage> SerialMessageBus::withConnectionFields(const QueueKey& key) const {
    const ConnectionState& connection = connections_[key.connectionRank];
    std::optional<BusMessage> delivered(std::in_place);
    BusMessage& message = *delivered;
    message.id = key.id;
    message.connectionId = connection.spec.id;
    message.sourceEngine = connection.spec.from.engine;
    message.sourcePort = connection.spec.from.port;
    message.destinationEngine = connection.spec.to.engine;
    message.destinationPort = connection.spec.to.port;
    message.producerEpoch = key.id.producerEpoch;
    message.schema = connection.sourcePort.schema;
    message.visibleTime = key.visibleTime;
    message.connectionSequence = key.connectionSequence;
    return delivered;
}

// Copies the first message and leaves the bus unchanged. A message whose visible time equals the
// given time already counts as visible.
std::optional<BusMessage> SerialMessageBus::peekNextVisible(std::int64_t time) const {
    if (queue_.empty() || queue_.begin()->first.visibleTime > time) {
        return std::nullopt;
    }
    return copyOfFirst();
}

std::optional<BusMessage> SerialMessageBus::copyOfFirst() const {
    const auto& [key, queued] = *queue_.begin();
    std::optional<BusMessage> message = withConnectionFields(key);
    message->producerTag = queued.producerTag;
    message->provenance = queued.provenance;
    message->replayIdentity = queued.replayIdentity;
    message->payload = queued.payload;
    return message;
}

std::optional<BusMessage> SerialMessageBus::takeNextVisible(std::int64_t time) {
    retireUndelivered();
    if (queue_.empty() || queue_.begin()->first.visibleTime > time) {
        return std::nullopt;
    }
    return takeFirst();
}

// The steps that can fail come first and leave the bus as it was; the message's own fields are moved
// out last.
std::optional<BusMessage> SerialMessageBus::takeFirst() {
    // Copied because detach removes the node that holds it.
    const QueueKey key = queue_.begin()->first;
    std::optional<BusMessage> message = withConnectionFields(key);
    deliveredOrder_.push_back(key.id);
    // When the memory is full, the oldest id gives up its node to the new one.
    const bool forgets = deliveredOrder_.size() > aggregateCapacity_;
    std::set<MessageId>::node_type remembered;
    try {
        // With room for 2 ids and a and b remembered, taking c makes three in the order list, so
        // the node of a is reused for c and the number of remembered ids stays at 2.
        remembered = forgets ? deliveredIds_.extract(deliveredOrder_.front()) : freshIdNode();
    } catch (...) {
        // Nothing else has changed yet, so removing the new entry restores the previous state.
        deliveredOrder_.pop_back();
        throw;
    }
    remembered.value() = key.id;
    deliveredIds_.insert(std::move(remembered));
    Queue::node_type node = detach(key);
    if (forgets) {
        // Released after the new id is remembered, so this message's epoch counts as in use.
        const MessageId forgotten = deliveredOrder_.front();
        deliveredOrder_.pop_front();
        releaseEpoch(nullptr, forgotten.producerEpoch);
    }
    QueuedMessage& queued = node.mapped();
    message->producerTag = queued.producerTag;
    // The node is about to become a spare, so its contents can be moved instead of copied.
    message->provenance = std::move(queued.provenance);
    message->replayIdentity = std::move(queued.replayIdentity);
    message->payload = std::move(queued.payload);
    spareMessages_.keep(std::move(node));
    return message;
}

std::optional<std::int64_t> SerialMessageBus::nextVisibleTime() const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.begin()->first.visibleTime;
}

// Delivered ids are remembered for a limited number of messages, so a message taken long ago is
// reported as Unknown instead of AlreadyDelivered. Neither answer changes the queue.
std::uint8_t SerialMessageBus::withdraw(const MessageId& id) {
    retireUndelivered();
    if (deliveredIds_.contains(id)) {
        return static_cast<std::uint8_t>(WithdrawResult::AlreadyDelivered);
    }
    const auto queued = queuedIndex_.find(id);
    if (queued == queuedIndex_.end()) {
        return static_cast<std::uint8_t>(WithdrawResult::Unknown);
    }
    const QueueKey key = queued->second;
    // Saved before detach hands the message away; the store is told at the start of the next
    // publish, take or withdraw.
    unretired_.push_back(queue_.find(key)->second.payload);
    spareMessages_.keep(detach(key));
    // Must come after detach, because a message still in the index would keep its epoch in use.
    releaseEpoch(nullptr, id.producerEpoch);
    return static_cast<std::uint8_t>(WithdrawResult::Withdrawn);
}

void SerialMessageBus::retireUndelivered() noexcept {
    if (store_ != nullptr) {
        for (const PayloadHandle& payload : unretired_) {
            try {
                store_->retirePayload(payload);
            } catch (const std::exception&) {
                // Already retired by whoever else held the handle; nothing is left to free.
            }
        }
    }
    // Cleared without a store as well, so the list does not grow from call to call.
    unretired_.clear();
}

// Compares the state that decides later results, with the store compared by address. Spare nodes
// and payloads awaiting retirement are left out, so two buses differing just in those are equal.
bool operator==(const SerialMessageBus& a, const SerialMessageBus& b) {
    return a.spec_ == b.spec_ && a.connections_ == b.connections_ && a.producers_ == b.producers_ &&
           a.queue_ == b.queue_ && a.queuedIndex_ == b.queuedIndex_ && a.deliveredIds_ == b.deliveredIds_ &&
           a.deliveredOrder_ == b.deliveredOrder_ && a.epochOwners_ == b.epochOwners_ &&
           a.epochCounters_ == b.epochCounters_ && a.aggregateCapacity_ == b.aggregateCapacity_ &&
           a.store_ == b.store_ && a.dropRecords_ == b.dropRecords_;
}

}  // namespace Trelvik::Core::Orchestration
