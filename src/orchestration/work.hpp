#pragma once
// One piece of work the scheduler hands to an engine. Work is identified and ordered by
// (modelTime, engineId, kind, label, ordinal); no two pending items share that key.

#include <cstdint>
#include <optional>
#include <string>

#include "orchestration/message.hpp"

namespace Trelvik::Core::Orchestration {

// Only message work may carry a message.
enum class WorkKind : std::uint8_t { Root = 0, Message = 1, Wakeup = 2 };

struct WorkItem {
    std::uint64_t transitionId = 0;  // assigned by the scheduler when the item runs; callers pass 0
    std::int64_t modelTime = 0;      // nanoseconds
    std::string engineId;
    std::uint64_t engineEpoch = 0;  // 0 stands for the engine's bound epoch
    WorkKind kind = WorkKind::Root;
    std::string label;
    std::uint64_t ordinal = 0;  // for message work, the message's connection sequence
    std::optional<BusMessage> message;

    friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

}  // namespace Trelvik::Core::Orchestration
