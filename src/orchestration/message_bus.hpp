#pragma once
// The message bus as its producer and consumer, the scheduler, sees it. Refusals are results (a status and
// a reason), not exceptions. Implemented by SerialMessageBus.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestration/message.hpp"

namespace Trelvik::Core::Orchestration {

struct PublishResult {
    PublishStatus status = PublishStatus::Accepted;
    std::optional<MessageId> id;  // present for Accepted and Dropped
    std::string reason;           // empty for Accepted, "drop_newest" for Dropped, else the refusal

    friend bool operator==(const PublishResult&, const PublishResult&) = default;
};

struct BatchPublishResult {
    PublishStatus status = PublishStatus::Accepted;
    std::vector<MessageId> ids;  // on success, every id handed out (dropped ones included), in order
    std::string reason;

    friend bool operator==(const BatchPublishResult&, const BatchPublishResult&) = default;
};

// What withdraw answers.
enum class WithdrawResult : std::uint8_t { Withdrawn = 0, AlreadyDelivered = 1, Unknown = 2 };

class IMessageBus {
public:
    virtual ~IMessageBus() = default;
    virtual PublishResult publish(const PublishRequest& request) = 0;
    // All or nothing: on the first QueueFull or Rejected the bus is left as it was.
    virtual BatchPublishResult publishBatch(std::span<const PublishRequest> requests) = 0;
    // The first queued message when its visible time is not later than `time`.
    virtual std::optional<BusMessage> peekNextVisible(std::int64_t time) const = 0;
    virtual std::optional<BusMessage> takeNextVisible(std::int64_t time) = 0;
    virtual std::optional<std::int64_t> nextVisibleTime() const = 0;
    virtual std::uint8_t withdraw(const MessageId& id) = 0;  // a WithdrawResult code
    virtual std::uint64_t pendingCount() const = 0;
};

}  // namespace Trelvik::Core::Orchestration
