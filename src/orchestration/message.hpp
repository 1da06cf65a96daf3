#pragma once
// The records that travel on the message bus: a message's system-wide identity, what a producer hands to
// the bus, and the message as the bus queues and delivers it. Plain values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

// Ordered by producer epoch, then by the epoch's own counter (from 0).
struct MessageId {
    std::uint64_t producerEpoch = 0;
    std::uint64_t counter = 0;

    friend bool operator==(const MessageId&, const MessageId&) = default;
    friend auto operator<=>(const MessageId&, const MessageId&) = default;
};

struct PublishRequest {
    std::string connectionId;
    std::uint64_t producerEpoch = 0;
    std::int64_t modelTime = 0;  // nanoseconds
    std::optional<std::uint64_t> producerTag;
    std::string provenance;
    std::string replayIdentity;
    PayloadHandle payload;

    friend bool operator==(const PublishRequest&, const PublishRequest&) = default;
};

enum class PublishStatus : std::uint8_t { Accepted = 0, Dropped = 1, QueueFull = 2, Rejected = 3 };

struct BusMessage {
    MessageId id;
    std::string connectionId;
    std::string sourceEngine;
    std::string sourcePort;
    std::string destinationEngine;
    std::string destinationPort;
    std::uint64_t producerEpoch = 0;
    std::string schema;            // of the connection's resolved source port
    std::int64_t visibleTime = 0;  // publish time + connection delay
    std::optional<std::uint64_t> producerTag;
    std::uint64_t connectionSequence = 0;
    std::string provenance;
    std::string replayIdentity;
    PayloadHandle payload;

    friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

}  // namespace Trelvik::Core::Orchestration
