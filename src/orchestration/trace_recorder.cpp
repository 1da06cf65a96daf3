#include "orchestration/trace_recorder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "orchestration/byte_append.hpp"
#include "orchestration/trace_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Each encoding below is written once, for both a byte vector and a ByteCount.

template <typename Out>
void appendString(Out& out, std::string_view text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    appendBytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <typename Out>
void appendMessageId(Out& out, const MessageId& id) {
    appendLe64(out, id.producerEpoch);
    appendLe64(out, id.counter);
}

template <typename Out>
void appendPayload(Out& out, const PayloadHandle& payload) {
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

template <typename Out>
void appendEvent(Out& out, const TraceEvent& event, bool includeEventBytes) {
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

// toLowerHex appended in place, so the line of a large trace is written once without a second copy.
void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* hex = out.data() + start;
    for (const std::uint8_t byte : bytes) {
        *hex++ = kDigits[byte >> 4];
        *hex++ = kDigits[byte & 0x0F];
    }
}

}  // namespace

TraceRecorder::TraceRecorder(std::uint64_t capacity, std::uint8_t overflowMode, std::uint64_t graphHash,
                             std::uint64_t evidenceHash, std::string replayIdentity)
    : capacity_(capacity),
      overflowMode_(overflowMode),
      graphHash_(graphHash),
      evidenceHash_(evidenceHash),
      replayIdentity_(std::move(replayIdentity)),
      messageIndex_(std::min<std::uint64_t>(capacity_, kReservedEvents)) {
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
    if (event.hasMessageId && messageIndex_.find(event.messageId)) {
        throw std::invalid_argument("duplicate traced message id");
    }
    events_.push_back(event);
    events_.back().sequence = sequence;
    // The event must not outlive a failed index entry, or a refused event would leave a trace behind.
    if (event.hasMessageId) {
        try {
            messageIndex_.insert(event.messageId, sequence);
        } catch (...) {
            events_.pop_back();
            throw;
        }
    }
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
            const std::optional<std::uint64_t> found = messageIndex_.find(parent);
            if (!found || *found >= event.sequence) {
                violations.emplace_back("missing, cyclic or future parent");
            }
        }
    }
    return violations;
}

template <typename Out>
void TraceRecorder::appendRecord(Out& out, bool includeEventBytes) const {
    appendBytes(out,
                std::span(reinterpret_cast<const std::uint8_t*>(kTraceMagic.data()), kTraceMagic.size()));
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
}

std::vector<std::uint8_t> TraceRecorder::encodeTraceRecord(bool includeEventBytes) const {
    // Counted first, so that the whole record is allocated once.
    ByteCount size;
    appendRecord(size, includeEventBytes);
    std::vector<std::uint8_t> out;
    out.reserve(size.size);
    appendRecord(out, includeEventBytes);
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
