#pragma once
// The message bus of one run: one bounded queue per declared connection, system-wide message ids and
// per-connection sequences, the connection's delay and overflow policy, and delivery in one global order
// (visible time, connection id, connection sequence, id) once a message's visible time has come.
//
// The bus carries payload handles, never bytes. It asks the tensor store whether a handle is live and
// sealed, and retires the payloads of messages that leave it undelivered (dropped by the overflow policy
// or withdrawn) at its next publish, take or withdraw, so the publishing transition can still read them
// while it commits; delivered payloads belong to the consumer. The store is not owned, may be null
// (which skips both) and must outlive the bus. What the bus remembers beyond the queue (delivered ids,
// drop records) is bounded by the sum of the queue capacities. Single-threaded.

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orchestration/message_bus.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

enum class DropKind : std::uint8_t { DropOldest = 0, DropNewest = 1, Latest = 2, Coalesce = 3 };

// One overflow decision.
struct DropRecord {
    DropKind kind = DropKind::DropOldest;
    std::string connectionId;
    std::vector<MessageId> messageIds;  // drop_newest: the new id; otherwise the victim's, then the new id
    std::string reason;                 // "capacity"
    std::uint64_t dropId = 0;           // stableHash64 of "<connection>:<policy code>:<capacity>"

    friend bool operator==(const DropRecord&, const DropRecord&) = default;
};

class SerialMessageBus final : public IMessageBus {
public:
    // Validates the spec; std::invalid_argument with the first issue, std::overflow_error when the queue
    // capacities do not fit in 64 bits.
    SerialMessageBus(SystemSpec spec, TensorStore* store);

    PublishResult publish(const PublishRequest& request) override;
    BatchPublishResult publishBatch(std::span<const PublishRequest> requests) override;
    std::optional<BusMessage> peekNextVisible(std::int64_t time) const override;
    std::optional<BusMessage> takeNextVisible(std::int64_t time) override;
    std::optional<std::int64_t> nextVisibleTime() const override;
    std::uint8_t withdraw(const MessageId& id) override;
    std::uint64_t pendingCount() const override { return queue_.size(); }

    std::uint64_t aggregateCapacity() const noexcept { return aggregateCapacity_; }
    // Oldest first; at most aggregateCapacity entries.
    const std::deque<DropRecord>& dropRecords() const noexcept { return dropRecords_; }

    // Equal state: queues, counters, recorded epochs, delivered memory and drop records. Payloads waiting
    // for retirement are the store's business and not compared.
    friend bool operator==(const SerialMessageBus& a, const SerialMessageBus& b);

private:
    // Connections are ranked by id, so ordering by rank is ordering by id.
    struct QueueKey {
        std::int64_t visibleTime = 0;
        std::uint32_t connectionRank = 0;
        std::uint64_t connectionSequence = 0;
        MessageId id;

        friend auto operator<=>(const QueueKey&, const QueueKey&) = default;
    };

    struct ConnectionState {
        ConnectionSpec spec;
        PortSpec sourcePort;  // the adapter's output port when the connection goes through one
        PortSpec destinationPort;
        std::uint64_t nextSequence = 0;
        std::uint64_t queued = 0;
        std::uint32_t rank = 0;
        std::uint64_t capacity = 0;
        OverflowPolicy policy = OverflowPolicy::Block;
        std::uint64_t dropId = 0;
        std::map<std::uint64_t, QueueKey> queuedBySequence;  // victim choice without scanning the queue

        friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
    };

    using Connections = std::map<std::string, ConnectionState, std::less<>>;
    using Queue = std::map<QueueKey, BusMessage>;
    // What a publish changed, so that a refused batch can be undone entry by entry at a cost that does
    // not depend on how much the bus holds.
    struct Journal;

    PublishResult publishOne(Journal& journal, const PublishRequest& request);
    const char* refusal(const PublishRequest& request, const ConnectionState& connection) const;
    void recordProducerEpoch(Journal& journal, const std::string& engine, std::uint64_t epoch);
    std::uint64_t nextCounter(std::uint64_t epoch) const;
    void setCounter(Journal& journal, std::uint64_t epoch, std::uint64_t value);
    bool epochInUse(std::uint64_t epoch) const;
    void releaseEpoch(Journal* journal, std::uint64_t epoch);
    void appendDropRecord(Journal& journal, DropKind kind, const ConnectionState& connection,
                          std::vector<MessageId> ids);
    void enqueue(Journal& journal, ConnectionState& connection, const PublishRequest& request,
                 const MessageId& id);
    void evict(Journal& journal, ConnectionState& connection, const QueueKey& key);
    Queue::node_type detach(const QueueKey& key);
    void finish(Journal& journal);
    void undo(Journal& journal) noexcept;
    void retireUndelivered() noexcept;

    SystemSpec spec_;
    Connections connections_;
    std::map<QueueKey, BusMessage> queue_;
    std::map<MessageId, QueueKey> queuedIndex_;
    std::set<MessageId> deliveredIds_;
    std::deque<MessageId> deliveredOrder_;
    std::map<std::string, std::uint64_t> producerEpochs_;  // source engine -> epoch it last published with
    std::map<std::uint64_t, std::string> epochOwners_;     // the same, inverted
    std::map<std::uint64_t, std::uint64_t> epochCounters_;
    std::uint64_t aggregateCapacity_ = 0;
    TensorStore* store_ = nullptr;
    std::deque<DropRecord> dropRecords_;
    // Payloads of messages that left undelivered, retired at the next publish, take or withdraw: the
    // transition that dropped them is still being committed and observed when the publish returns.
    std::vector<PayloadHandle> unretired_;
};

}  // namespace Trelvik::Core::Orchestration
