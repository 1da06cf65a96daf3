#include "orchestration/serial_message_bus.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "orchestration/stable_hash.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/validator.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMetadataLimit = 255;

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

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

template <typename Ids>
bool holdsEpoch(const Ids& ids, std::uint64_t epoch) {
    const auto it = ids.lower_bound(MessageId{epoch, 0});
    if (it == ids.end()) {
        return false;
    }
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

struct SerialMessageBus::Journal {
    struct ProducerEpochSet {
        std::string engine;
        std::optional<std::uint64_t> previous;
    };
    struct OwnerAdded {
        std::uint64_t epoch;
    };
    struct OwnerRemoved {
        std::map<std::uint64_t, std::string>::node_type node;
    };
    struct CounterSet {
        std::uint64_t epoch;
        std::optional<std::uint64_t> previous;
    };
    struct CounterRemoved {
        std::map<std::uint64_t, std::uint64_t>::node_type node;
    };
    struct DropAppended {};
    struct Enqueued {
        ConnectionState* connection;
        QueueKey key;
    };
    struct Evicted {
        ConnectionState* connection;
        Queue::node_type message;
        std::map<MessageId, QueueKey>::node_type index;
        std::map<std::uint64_t, QueueKey>::node_type sequence;
    };
    using Entry = std::variant<ProducerEpochSet, OwnerAdded, OwnerRemoved, CounterSet, CounterRemoved,
                               DropAppended, Enqueued, Evicted>;

    std::vector<Entry> entries;
    std::vector<PayloadHandle> undelivered;  // payloads to retire once the publish stands

    // Room for the next entries, made before a change so that logging it cannot fail.
    void reserve(std::size_t more) {
        if (entries.capacity() - entries.size() < more) {
            entries.reserve(std::max(entries.size() + more, 2 * entries.capacity()));
        }
    }
};

SerialMessageBus::SerialMessageBus(SystemSpec spec, TensorStore* store)
    : spec_(std::move(spec)), store_(store) {
    requireValidSpec(spec_);
    for (const ConnectionSpec& declared : spec_.connections) {
        ConnectionState state;
        state.spec = declared;
        state.sourcePort = resolvedSourcePort(spec_, declared);
        state.destinationPort = declaredPort(spec_, declared.to);
        state.capacity = declared.queueCapacity.value_or(0);
        state.policy = declared.overflow.value_or(OverflowPolicy::Block);
        state.dropId = stableHash64(declared.id + ":" + std::to_string(static_cast<unsigned>(state.policy)) +
                                    ":" + std::to_string(state.capacity));
        if (state.capacity > kMaxU64 - aggregateCapacity_) {
            throw std::overflow_error("aggregate queue capacity overflow");
        }
        aggregateCapacity_ += state.capacity;
        connections_.emplace(declared.id, std::move(state));
    }
    std::uint32_t rank = 0;
    for (auto& [id, state] : connections_) {
        state.rank = rank++;
    }
}

PublishResult SerialMessageBus::publish(const PublishRequest& request) {
    retireUndelivered();
    Journal journal;
    PublishResult result;
    try {
        result = publishOne(journal, request);
        finish(journal);
    } catch (...) {
        undo(journal);
        throw;
    }
    return result;
}

BatchPublishResult SerialMessageBus::publishBatch(std::span<const PublishRequest> requests) {
    retireUndelivered();
    Journal journal;
    BatchPublishResult batch;
    try {
        batch.ids.reserve(requests.size());
        for (const PublishRequest& request : requests) {
            PublishResult result = publishOne(journal, request);
            if (result.status == PublishStatus::QueueFull || result.status == PublishStatus::Rejected) {
                undo(journal);
                return {result.status, {}, std::move(result.reason)};
            }
            if (result.id) {
                batch.ids.push_back(*result.id);
            }
        }
        finish(journal);
    } catch (...) {
        undo(journal);
        throw;
    }
    return batch;
}

PublishResult SerialMessageBus::publishOne(Journal& journal, const PublishRequest& request) {
    const auto found = connections_.find(request.connectionId);
    if (found == connections_.end()) {
        return refused(PublishStatus::Rejected, "unknown connection");
    }
    ConnectionState& connection = found->second;
    if (const char* reason = refusal(request, connection)) {
        return refused(PublishStatus::Rejected, reason);
    }

    const std::uint64_t epoch = request.producerEpoch;
    recordProducerEpoch(journal, connection.spec.from.engine, epoch);
    const MessageId id{epoch, nextCounter(epoch)};
    if (connection.queued < connection.capacity) {
        setCounter(journal, epoch, id.counter + 1);
        enqueue(journal, connection, request, id);
        return {PublishStatus::Accepted, id, {}};
    }

    if (connection.policy == OverflowPolicy::Block) {
        return refused(PublishStatus::QueueFull, "connection queue is full");
    }
    setCounter(journal, epoch, id.counter + 1);
    if (connection.policy == OverflowPolicy::DropNewest) {
        appendDropRecord(journal, DropKind::DropNewest, connection, {id});
        journal.undelivered.push_back(request.payload);
        return {PublishStatus::Dropped, id, "drop_newest"};
    }
    if (connection.queuedBySequence.empty()) {
        throw std::logic_error("connection accounting has no overflow victim");
    }
    // drop_oldest takes the lowest sequence; latest and coalesce the newest queued message.
    const bool oldest = connection.policy == OverflowPolicy::DropOldest;
    const QueueKey victim =
        oldest ? connection.queuedBySequence.begin()->second : connection.queuedBySequence.rbegin()->second;
    const DropKind kind = oldest                                        ? DropKind::DropOldest
                          : connection.policy == OverflowPolicy::Latest ? DropKind::Latest
                                                                        : DropKind::Coalesce;
    evict(journal, connection, victim);
    appendDropRecord(journal, kind, connection, {victim.id, id});
    enqueue(journal, connection, request, id);
    return {PublishStatus::Accepted, id, {}};
}

const char* SerialMessageBus::refusal(const PublishRequest& request,
                                      const ConnectionState& connection) const {
    const PayloadHandle& payload = request.payload;
    if (request.producerEpoch == 0 || request.producerEpoch != payload.ownerEpoch) {
        return "payload owner epoch differs from producer epoch";
    }
    if (!payload.sealed) {
        return "payload must be sealed before publish";
    }
    if (payload.storeId.empty() || payload.generation == 0) {
        return "payload handle has no store or generation";
    }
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
    if (request.modelTime < 0 ||
        connection.spec.delayNs > std::numeric_limits<std::int64_t>::max() - request.modelTime) {
        return "invalid or overflowing model time";
    }
    const auto recorded = producerEpochs_.find(connection.spec.from.engine);
    if (recorded != producerEpochs_.end() && request.producerEpoch < recorded->second) {
        return "stale producer epoch";
    }
    const auto owner = epochOwners_.find(request.producerEpoch);
    if (owner != epochOwners_.end() && owner->second != connection.spec.from.engine) {
        return "producer epoch is already owned by another engine";
    }
    if (nextCounter(request.producerEpoch) == kMaxU64 || connection.nextSequence == kMaxU64) {
        return "message identity or connection sequence exhausted";
    }
    return nullptr;
}

void SerialMessageBus::recordProducerEpoch(Journal& journal, const std::string& engine, std::uint64_t epoch) {
    const auto recorded = producerEpochs_.find(engine);
    if (recorded != producerEpochs_.end() && recorded->second >= epoch) {
        return;
    }
    journal.reserve(3);
    Journal::ProducerEpochSet entry{engine, std::nullopt};
    epochOwners_.emplace(epoch, engine);
    if (recorded == producerEpochs_.end()) {
        try {
            producerEpochs_.emplace(engine, epoch);
        } catch (...) {
            epochOwners_.erase(epoch);
            throw;
        }
        journal.entries.emplace_back(Journal::OwnerAdded{epoch});
        journal.entries.emplace_back(std::move(entry));
        return;
    }
    const std::uint64_t replaced = recorded->second;
    entry.previous = replaced;
    recorded->second = epoch;
    journal.entries.emplace_back(Journal::OwnerAdded{epoch});
    journal.entries.emplace_back(Journal::OwnerRemoved{epochOwners_.extract(replaced)});
    journal.entries.emplace_back(std::move(entry));
    releaseEpoch(&journal, replaced);
}

std::uint64_t SerialMessageBus::nextCounter(std::uint64_t epoch) const {
    const auto counter = epochCounters_.find(epoch);
    return counter == epochCounters_.end() ? 0 : counter->second;
}

void SerialMessageBus::setCounter(Journal& journal, std::uint64_t epoch, std::uint64_t value) {
    journal.reserve(1);
    const auto counter = epochCounters_.find(epoch);
    if (counter == epochCounters_.end()) {
        epochCounters_.emplace(epoch, value);
        journal.entries.emplace_back(Journal::CounterSet{epoch, std::nullopt});
        return;
    }
    journal.entries.emplace_back(Journal::CounterSet{epoch, counter->second});
    counter->second = value;
}

bool SerialMessageBus::epochInUse(std::uint64_t epoch) const {
    return epochOwners_.contains(epoch) || holdsEpoch(queuedIndex_, epoch) ||
           holdsEpoch(deliveredIds_, epoch);
}

// A forgotten epoch counts its messages from 0 again.
void SerialMessageBus::releaseEpoch(Journal* journal, std::uint64_t epoch) {
    if (epochInUse(epoch) || !epochCounters_.contains(epoch)) {
        return;
    }
    if (journal == nullptr) {
        epochCounters_.erase(epoch);
        return;
    }
    journal->reserve(1);
    journal->entries.emplace_back(Journal::CounterRemoved{epochCounters_.extract(epoch)});
}

void SerialMessageBus::appendDropRecord(Journal& journal, DropKind kind, const ConnectionState& connection,
                                        std::vector<MessageId> ids) {
    journal.reserve(1);
    dropRecords_.push_back({kind, connection.spec.id, std::move(ids), "capacity", connection.dropId});
    journal.entries.emplace_back(Journal::DropAppended{});
}

void SerialMessageBus::enqueue(Journal& journal, ConnectionState& connection, const PublishRequest& request,
                               const MessageId& id) {
    journal.reserve(1);
    const QueueKey key{request.modelTime + connection.spec.delayNs, connection.rank, connection.nextSequence,
                       id};
    BusMessage message{id,
                       connection.spec.id,
                       connection.spec.from.engine,
                       connection.spec.from.port,
                       connection.spec.to.engine,
                       connection.spec.to.port,
                       request.producerEpoch,
                       connection.sourcePort.schema,
                       key.visibleTime,
                       request.producerTag,
                       key.connectionSequence,
                       request.provenance,
                       request.replayIdentity,
                       request.payload};
    const auto queued = queue_.emplace(key, std::move(message)).first;
    try {
        queuedIndex_.emplace(id, key);
        try {
            connection.queuedBySequence.emplace(key.connectionSequence, key);
        } catch (...) {
            queuedIndex_.erase(id);
            throw;
        }
    } catch (...) {
        queue_.erase(queued);
        throw;
    }
    ++connection.queued;
    ++connection.nextSequence;
    journal.entries.emplace_back(Journal::Enqueued{&connection, key});
}

void SerialMessageBus::evict(Journal& journal, ConnectionState& connection, const QueueKey& key) {
    journal.reserve(1);
    const auto victim = queue_.find(key);
    journal.undelivered.push_back(victim->second.payload);
    Journal::Evicted entry{&connection, queue_.extract(victim), queuedIndex_.extract(key.id),
                           connection.queuedBySequence.extract(key.connectionSequence)};
    --connection.queued;
    journal.entries.emplace_back(std::move(entry));
}

SerialMessageBus::Queue::node_type SerialMessageBus::detach(const QueueKey& key) {
    Queue::node_type node = queue_.extract(key);
    queuedIndex_.erase(key.id);
    ConnectionState& connection = connections_.find(node.mapped().connectionId)->second;
    connection.queuedBySequence.erase(key.connectionSequence);
    --connection.queued;
    return node;
}

// The only step that can fail comes first, so a failure here is still undone in full.
void SerialMessageBus::finish(Journal& journal) {
    unretired_.reserve(unretired_.size() + journal.undelivered.size());
    std::move(journal.undelivered.begin(), journal.undelivered.end(), std::back_inserter(unretired_));
    journal.undelivered.clear();
    while (dropRecords_.size() > aggregateCapacity_) {
        dropRecords_.pop_front();
    }
}

void SerialMessageBus::undo(Journal& journal) noexcept {
    const auto revert = Overloaded{
        [this](Journal::ProducerEpochSet& entry) {
            if (entry.previous) {
                producerEpochs_.find(entry.engine)->second = *entry.previous;
            } else {
                producerEpochs_.erase(entry.engine);
            }
        },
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
            queue_.erase(entry.key);
            queuedIndex_.erase(entry.key.id);
            entry.connection->queuedBySequence.erase(entry.key.connectionSequence);
            --entry.connection->queued;
            --entry.connection->nextSequence;
        },
        [this](Journal::Evicted& entry) {
            queue_.insert(std::move(entry.message));
            queuedIndex_.insert(std::move(entry.index));
            entry.connection->queuedBySequence.insert(std::move(entry.sequence));
            ++entry.connection->queued;
        },
    };
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        std::visit(revert, *entry);
    }
    journal.entries.clear();
    journal.undelivered.clear();
}

std::optional<BusMessage> SerialMessageBus::peekNextVisible(std::int64_t time) const {
    if (queue_.empty() || queue_.begin()->first.visibleTime > time) {
        return std::nullopt;
    }
    return queue_.begin()->second;
}

std::optional<BusMessage> SerialMessageBus::takeNextVisible(std::int64_t time) {
    retireUndelivered();
    if (queue_.empty() || queue_.begin()->first.visibleTime > time) {
        return std::nullopt;
    }
    const QueueKey key = queue_.begin()->first;
    // Remembered before the oldest id is forgotten, so this message's epoch counts as in use.
    deliveredIds_.insert(key.id);
    try {
        deliveredOrder_.push_back(key.id);
    } catch (...) {
        deliveredIds_.erase(key.id);
        throw;
    }
    Queue::node_type node = detach(key);
    if (deliveredOrder_.size() > aggregateCapacity_) {
        const MessageId forgotten = deliveredOrder_.front();
        deliveredOrder_.pop_front();
        deliveredIds_.erase(forgotten);
        releaseEpoch(nullptr, forgotten.producerEpoch);
    }
    return std::move(node.mapped());
}

std::optional<std::int64_t> SerialMessageBus::nextVisibleTime() const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.begin()->first.visibleTime;
}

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
    unretired_.push_back(queue_.find(key)->second.payload);
    detach(key);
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
    unretired_.clear();
}

bool operator==(const SerialMessageBus& a, const SerialMessageBus& b) {
    return a.spec_ == b.spec_ && a.connections_ == b.connections_ && a.queue_ == b.queue_ &&
           a.queuedIndex_ == b.queuedIndex_ && a.deliveredIds_ == b.deliveredIds_ &&
           a.deliveredOrder_ == b.deliveredOrder_ && a.producerEpochs_ == b.producerEpochs_ &&
           a.epochOwners_ == b.epochOwners_ && a.epochCounters_ == b.epochCounters_ &&
           a.aggregateCapacity_ == b.aggregateCapacity_ && a.store_ == b.store_ &&
           a.dropRecords_ == b.dropRecords_;
}

}  // namespace Trelvik::Core::Orchestration
