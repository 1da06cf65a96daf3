#include "orchestration/trace_recorder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "orchestration/byte_append.hpp"
#include "orchestration/trace_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

void appendString(std::vector<std::uint8_t>& out, std::string_view text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    appendBytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void appendMessageId(std::vector<std::uint8_t>& out, const MessageId& id) {
    appendLe64(out, id.producerEpoch);
    appendLe64(out, id.counter);
}

void appendPayload(std::vector<std::uint8_t>& out, const PayloadHandle& payload) {
    const TensorDescriptor& descriptor = payload.descriptor;
    appendString(out, payload.storeId);
    appendLe64(out, payload.slot);
    appendLe64(out, payload.generation);
    appendLe64(out, payload.ownerEpoch);
    appendString(out, descriptor.schema);
    appendLe32(out, static_cast<std::uint32_t>(descriptor.shape.size()));
    for (const std::uint64_t dimension : descriptor.shape) {
        appendLe64(out, dimension);
    }
    appendU8(out, static_cast<std::uint8_t>(descriptor.dtype));
    appendU8(out, descriptor.layout);
    appendU8(out, static_cast<std::uint8_t>(descriptor.placement));
    appendLe32(out, static_cast<std::uint32_t>(descriptor.device));
    appendLe64(out, descriptor.stream);
    appendLe64(out, payload.digest);
    appendU8(out, payload.sealed ? 1 : 0);
}

void appendEvent(std::vector<std::uint8_t>& out, const TraceEvent& event, bool includeEventBytes) {
    appendLe64(out, event.sequence);
    appendU8(out, event.kind);
    appendU8(out, event.hasMessageId ? 1 : 0);
    if (event.hasMessageId) {
        appendMessageId(out, event.messageId);
    }
    appendLe32(out, static_cast<std::uint32_t>(event.parents.size()));
    for (const MessageId& parent : event.parents) {
        appendMessageId(out, parent);
    }
    appendString(out, event.rootCause);
    appendString(out, event.engineId);
    appendU8(out, event.adapterId ? 1 : 0);
    if (event.adapterId) {
        appendString(out, *event.adapterId);
    }
    appendLe64(out, event.engineEpoch);
    appendString(out, event.replayIdentity);
    appendLe64(out, event.transitionId);
    appendLe64(out, static_cast<std::uint64_t>(event.modelTime));
    appendPayload(out, event.payload);
    appendString(out, event.schedulingWord);
    appendString(out, event.transportWord);
    appendString(out, event.adapterWeightHash);
    appendString(out, event.configHash);
    appendLe64(out, event.graphHash);
    appendLe64(out, event.evidenceHash);
    appendString(out, event.extraText);
    if (includeEventBytes) {
        appendLe64(out, event.extraBytes.size());
        appendBytes(out, event.extraBytes);
    } else {
        appendLe64(out, 0);
    }
}

constexpr std::uint64_t kReservedEvents = 65536;

// The exact size appendEvent writes, so the whole record is allocated once.
std::size_t encodedEventSize(const TraceEvent& event, bool includeEventBytes) {
    const TensorDescriptor& descriptor = event.payload.descriptor;
    std::size_t size = 8 + 1 + 1 + (event.hasMessageId ? 16 : 0) + 4 + 16 * event.parents.size();
    size += 4 + event.rootCause.size() + 4 + event.engineId.size() + 1;
    size += event.adapterId ? 4 + event.adapterId->size() : 0;
    size += 8 + 4 + event.replayIdentity.size() + 8 + 8;
    size += 4 + event.payload.storeId.size() + 8 * 3 + 4 + descriptor.schema.size() + 4 +
            8 * descriptor.shape.size();
    size += 1 + 1 + 1 + 4 + 8 + 8 + 1;
    size += 4 * 4 + event.schedulingWord.size() + event.transportWord.size() +
            event.adapterWeightHash.size() + event.configHash.size();
    size += 8 + 8 + 4 + event.extraText.size() + 8 + (includeEventBytes ? event.extraBytes.size() : 0);
    return size;
}

}  // namespace

TraceRecorder::TraceRecorder(std::uint64_t capacity, std::uint8_t overflowMode, std::uint64_t graphHash,
                             std::uint64_t evidenceHash, std::string replayIdentity)
    : capacity_(capacity),
      overflowMode_(overflowMode),
      graphHash_(graphHash),
      evidenceHash_(evidenceHash),
      replayIdentity_(std::move(replayIdentity)) {
    if (capacity_ == 0 || graphHash_ == 0 || evidenceHash_ == 0 || replayIdentity_.empty()) {
        throw std::invalid_argument("trace recorder requires bounded capacity and replay identity");
    }
    // A run's whole trace fits without moving the events; larger capacities grow as needed.
    events_.reserve(std::min<std::uint64_t>(capacity_, kReservedEvents));
}

std::uint8_t TraceRecorder::record(const TraceEvent& event) {
    if (closed_) {
        return kTraceRefusedClosed;
    }
    if (events_.size() >= capacity_) {
        complete_ = false;
        if (overflowMode_ == kTraceOverflowClose) {
            closed_ = true;
            return kTraceRefusedClosed;
        }
        return kTraceDroppedFull;
    }
    if (event.graphHash != graphHash_ || event.evidenceHash != evidenceHash_ ||
        event.replayIdentity != replayIdentity_) {
        throw std::invalid_argument("trace event binding mismatch");
    }
    const std::uint64_t sequence = events_.size();
    if (event.hasMessageId && !messageIndex_.try_emplace(event.messageId, sequence).second) {
        throw std::invalid_argument("duplicate traced message id");
    }
    // The index entry must not outlive a failed append, or a refused event would leave a trace behind.
    try {
        events_.push_back(event);
    } catch (...) {
        if (event.hasMessageId) {
            messageIndex_.erase(event.messageId);
        }
        throw;
    }
    events_.back().sequence = sequence;
    return kTraceRecorded;
}

std::vector<std::string> TraceRecorder::validateCausality() const {
    std::vector<std::string> violations;
    for (const TraceEvent& event : events_) {
        if (event.kind != kTraceMessageEvent) {
            continue;
        }
        if (!event.hasMessageId) {
            violations.emplace_back("message event has no message id");
        } else if (event.parents.empty() && event.rootCause.empty()) {
            violations.emplace_back("message has no causal root");
        }
        for (const MessageId& parent : event.parents) {
            const auto found = messageIndex_.find(parent);
            if (found == messageIndex_.end() || found->second >= event.sequence) {
                violations.emplace_back("missing, cyclic or future parent");
            }
        }
    }
    return violations;
}

std::vector<std::uint8_t> TraceRecorder::encodeTraceRecord(bool includeEventBytes) const {
    std::size_t size = kTraceMagic.size() + 1 + 8 + 8 + 4 + replayIdentity_.size() + 1 + 8 + 8;
    for (const TraceEvent& event : events_) {
        size += encodedEventSize(event, includeEventBytes);
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.assign(kTraceMagic.begin(), kTraceMagic.end());
    appendU8(out, overflowMode_);
    appendLe64(out, graphHash_);
    appendLe64(out, evidenceHash_);
    appendString(out, replayIdentity_);
    appendU8(out, complete_ ? 1 : 0);
    appendLe64(out, capacity_);
    appendLe64(out, events_.size());
    for (const TraceEvent& event : events_) {
        appendEvent(out, event, includeEventBytes);
    }
    return out;
}

std::string TraceRecorder::toJsonl(bool includeEventBytes) const {
    constexpr std::string_view kHead{"{\"schema\":\""};
    constexpr std::string_view kMiddle{"\",\"record\":\""};
    constexpr std::string_view kTail{"\"}\n"};
    const std::vector<std::uint8_t> record = encodeTraceRecord(includeEventBytes);
    // The hex image is written straight into the line: a run's trace is tens of megabytes.
    std::string line;
    line.reserve(kHead.size() + kTraceSchema.size() + kMiddle.size() + 2 * record.size() + kTail.size());
    line.append(kHead).append(kTraceSchema).append(kMiddle);
    appendLowerHex(line, record);
    line.append(kTail);
    return line;
}

}  // namespace Trelvik::Core::Orchestration
