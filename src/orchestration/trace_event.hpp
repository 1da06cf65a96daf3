#pragma once
// One record of the causal trace: a work event for traced work without a message, or a message event for
// each message a committed transition published. Plain value; the recorder assigns `sequence`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

// Event kinds.
inline constexpr std::uint8_t kTraceWorkEvent = 0;
inline constexpr std::uint8_t kTraceWakeupEvent = 1;  // work of kind 2 or 3
inline constexpr std::uint8_t kTraceMessageEvent = 3;

struct TraceEvent {
    std::uint64_t sequence = 0;  // overwritten with the event's position; producers leave 0
    std::uint8_t kind = kTraceWorkEvent;
    MessageId messageId;
    bool hasMessageId = false;
    std::vector<MessageId> parents;  // the messages this one was caused by
    std::string rootCause;           // label of the work that started the chain, when there is no parent
    std::string engineId;
    std::optional<std::string> adapterId;
    std::uint64_t engineEpoch = 0;
    std::string replayIdentity;
    std::uint64_t transitionId = 0;
    std::int64_t modelTime = 0;
    PayloadHandle payload;
    std::string schedulingWord;
    std::string transportWord;
    std::string adapterWeightHash;
    std::string configHash;
    std::uint64_t graphHash = 0;
    std::uint64_t evidenceHash = 0;
    std::string extraText;                 // not filled by any producer here
    std::vector<std::uint8_t> extraBytes;  // not filled by any producer here

    friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

}  // namespace Trelvik::Core::Orchestration
