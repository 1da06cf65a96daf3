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

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

    // What the queue keeps of one message. Its id, visible time and sequence are in its key; what all
    // messages of its connection share (endpoints, schema) is added from the connection when it leaves.
    struct QueuedMessage {
        std::optional<std::uint64_t> producerTag;
        std::string provenance;
        std::string replayIdentity;
        PayloadHandle payload;

        friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
    };

    using Queue = std::map<QueueKey, QueuedMessage>;
    using QueuedIndex = std::map<MessageId, QueueKey>;
    using QueuedBySequence = std::map<std::uint64_t, QueueKey>;
    using EpochOwners = std::map<std::uint64_t, std::size_t>;
    using EpochCounters = std::map<std::uint64_t, std::uint64_t>;

    // An engine that is the source of at least one connection, and the epoch it last published with.
    struct Producer {
        std::string engine;
        std::optional<std::uint64_t> epoch;

        friend bool operator==(const Producer&, const Producer&) = default;
    };

    struct ConnectionState {
        ConnectionSpec spec;
        PortSpec sourcePort;  // the adapter's output port when the connection goes through one
        PortSpec destinationPort;
        std::uint64_t nextSequence = 0;
        std::uint64_t queued = 0;
        std::uint32_t rank = 0;    // index in connections_
        std::size_t producer = 0;  // index in producers_ of the source engine
        std::uint64_t capacity = 0;
        OverflowPolicy policy = OverflowPolicy::Block;
        std::uint64_t dropId = 0;
        bool evicts = false;  // the policy gives up a queued message when the queue is full
        // Victim choice without scanning the queue; kept only when the policy evicts.
        QueuedBySequence queuedBySequence;

        friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
    };

    // Nodes of a node-based container whose entries left it, kept to hold the next entries: a steady
    // flow of messages then allocates no nodes. Spare memory, not state, so a copy starts without any.
    template <typename Node>
    class SpareNodes {
    public:
        SpareNodes() = default;
        SpareNodes(const SpareNodes&) noexcept {}
        SpareNodes& operator=(const SpareNodes&) noexcept { return *this; }
        SpareNodes(SpareNodes&&) noexcept = default;
        SpareNodes& operator=(SpareNodes&&) noexcept = default;

        // Beyond a few nodes the rest are freed.
        void keep(Node&& node) noexcept {
            if (node && size_ < nodes_.size()) {
                nodes_[size_++] = std::move(node);
            }
        }
        // A kept node, or an empty handle when there is none.
        Node take() noexcept { return size_ == 0 ? Node() : std::move(nodes_[--size_]); }

    private:
        std::array<Node, 4> nodes_;
        std::size_t size_ = 0;
    };

    // What the publish in progress changed, so that a refused batch can be undone entry by entry at a
    // cost that does not depend on how much the bus holds. Lives during one publish call; its storage
    // is kept for the next one, and a copy of the bus starts with an empty journal.
    struct Journal {
        struct ProducerEpochSet {
            std::size_t producer;
            std::optional<std::uint64_t> previous;
        };
        struct OwnerAdded {
            std::uint64_t epoch;
        };
        struct OwnerRemoved {
            EpochOwners::node_type node;
        };
        struct CounterSet {
            std::uint64_t epoch;
            std::optional<std::uint64_t> previous;
        };
        struct CounterRemoved {
            EpochCounters::node_type node;
        };
        struct DropAppended {};
        struct Enqueued {
            ConnectionState* connection;
            QueueKey key;
        };
        struct Evicted {
            ConnectionState* connection;
            Queue::node_type message;
            QueuedIndex::node_type index;
            QueuedBySequence::node_type sequence;
        };
        using Entry = std::variant<ProducerEpochSet, OwnerAdded, OwnerRemoved, CounterSet, CounterRemoved,
                                   DropAppended, Enqueued, Evicted>;

        std::vector<Entry> entries;
        std::vector<PayloadHandle> undelivered;  // payloads to retire once the publish stands

        Journal() = default;
        Journal(const Journal&) noexcept {}
        Journal& operator=(const Journal&) noexcept { return *this; }
        Journal(Journal&&) noexcept = default;
        Journal& operator=(Journal&&) noexcept = default;

        // Room for the next entries, made before a change so that logging it cannot fail.
        void reserve(std::size_t more);
    };

    PublishResult publishOne(const PublishRequest& request);
    ConnectionState* findConnection(std::string_view id);
    const char* refusal(const PublishRequest& request, const ConnectionState& connection) const;
    void recordProducerEpoch(const ConnectionState& connection, std::uint64_t epoch);
    std::uint64_t nextCounter(std::uint64_t epoch) const;
    void setCounter(std::uint64_t epoch, std::uint64_t value);
    bool epochInUse(std::uint64_t epoch) const;
    void releaseEpoch(Journal* journal, std::uint64_t epoch);
    void appendDropRecord(DropKind kind, const ConnectionState& connection, std::vector<MessageId> ids);
    void enqueue(ConnectionState& connection, const PublishRequest& request, const MessageId& id);
    void evict(ConnectionState& connection, const QueueKey& key);
    // A delivered message with the fields of its key and connection filled in; its own fields follow.
    std::optional<BusMessage> withConnectionFields(const QueueKey& key) const;
    // The first queued message, copied, or taken out and remembered as delivered.
    std::optional<BusMessage> copyOfFirst() const;
    std::optional<BusMessage> takeFirst();
    // Takes a queued message out of queue_, queuedIndex_ and its connection's accounting.
    Queue::node_type detach(const QueueKey& key);
    void finish();
    void undo() noexcept;
    void retireUndelivered() noexcept;

    SystemSpec spec_;
    std::vector<ConnectionState> connections_;  // in id order
    std::vector<Producer> producers_;           // in engine id order
    Queue queue_;
    QueuedIndex queuedIndex_;
    std::set<MessageId> deliveredIds_;
    std::deque<MessageId> deliveredOrder_;
    EpochOwners epochOwners_;  // epoch -> index in producers_ of the engine that holds it
    EpochCounters epochCounters_;
    std::uint64_t aggregateCapacity_ = 0;
    TensorStore* store_ = nullptr;
    std::deque<DropRecord> dropRecords_;
    // Payloads of messages that left undelivered, retired at the next publish, take or withdraw: the
    // transition that dropped them is still being committed and observed when the publish returns.
    std::vector<PayloadHandle> unretired_;
    Journal journal_;
    SpareNodes<Queue::node_type> spareMessages_;
    SpareNodes<QueuedIndex::node_type> spareIndexNodes_;
    SpareNodes<QueuedBySequence::node_type> spareSequenceNodes_;
};

}  // namespace Trelvik::Core::Orchestration
