#include "orchestration/trace_recorder.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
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

// The event as stored, with its byte list: the encoding with event bytes. `sequence` stands in for
// the event's own.
template <typename Out>
void appendEvent(Out& out, const TraceEvent& event, std::uint64_t sequence) {
    appendLe64(out, sequence);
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
    appendLe64(out, event.extraBytes.size());
    appendBytes(out, event.extraBytes);
}

// Reads back what appendEvent wrote; the bytes are the recorder's own, so they are never short.
class EventReader {
public:
    explicit EventReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return at_ == bytes_.size(); }

    TraceEvent event() {
        TraceEvent event;
        event.sequence = le64();
        event.kind = u8();
        event.hasMessageId = u8() != 0;
        if (event.hasMessageId) {
            event.messageId = messageId();
        }
        event.parents.resize(le32());
        for (MessageId& parent : event.parents) {
            parent = messageId();
        }
        event.rootCause = text();
        event.engineId = text();
        if (u8() != 0) {
            event.adapterId = text();
        }
        event.engineEpoch = le64();
        event.replayIdentity = text();
        event.transitionId = le64();
        event.modelTime = static_cast<std::int64_t>(le64());
        event.payload = payload();
        event.schedulingWord = text();
        event.transportWord = text();
        event.adapterWeightHash = text();
        event.configHash = text();
        event.graphHash = le64();
        event.evidenceHash = le64();
        event.extraText = text();
        const std::span<const std::uint8_t> extra = take(le64());
        event.extraBytes.assign(extra.begin(), extra.end());
        return event;
    }

private:
    std::span<const std::uint8_t> take(std::uint64_t count) {
        const std::span<const std::uint8_t> taken = bytes_.subspan(at_, count);
        at_ += count;
        return taken;
    }
    std::uint64_t little(int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        }
        at_ += size;
        return value;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint32_t le32() { return static_cast<std::uint32_t>(little(4)); }
    std::uint64_t le64() { return little(8); }
    std::string text() {
        const std::span<const std::uint8_t> chars = take(le32());
        return {chars.begin(), chars.end()};
    }
    MessageId messageId() {
        MessageId id;
        id.producerEpoch = le64();
        id.counter = le64();
        return id;
    }
    PayloadHandle payload() {
        PayloadHandle payload;
        TensorDescriptor& descriptor = payload.descriptor;
        payload.storeId = text();
        payload.slot = le64();
        payload.generation = le64();
        payload.ownerEpoch = le64();
        descriptor.schema = text();
        descriptor.shape.resize(le32());
        for (std::uint64_t& dimension : descriptor.shape) {
            dimension = le64();
        }
        descriptor.dtype = static_cast<DType>(u8());
        descriptor.layout = u8();
        descriptor.placement = static_cast<TensorPlacement>(u8());
        descriptor.device = static_cast<std::int32_t>(le32());
        descriptor.stream = le64();
        payload.digest = le64();
        payload.sealed = u8() != 0;
        return payload;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The causality findings for one message event, in the order the check lists them. Taken when the
// event is recorded, before its own id is indexed: a parent is sound exactly when it is already in
// the index, since everything indexed was recorded earlier.
void findViolations(const TraceEvent& event, const MessageIndex& index, std::vector<std::string>& out) {
    if (event.kind != kTraceMessageEvent) {
        return;
    }
    if (!event.hasMessageId) {
        out.emplace_back("message event has no message id");
    } else if (event.parents.empty() && event.rootCause.empty()) {
        out.emplace_back("message has no causal root");
    }
    for (const MessageId& parent : event.parents) {
        if (!index.find(parent)) {
            out.emplace_back("missing, cyclic or future parent");
        }
    }
}

constexpr std::uint64_t kReservedEvents = 65536;

// A run's message event takes about 250 bytes; room for twice that is only reserved address space
// until the events fill it, and keeps a run's trace from being copied while it grows.
constexpr std::size_t kReservedBytesPerEvent = 512;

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
      replayIdentity_(std::move(replayIdentity)) {
    if (capacity_ == 0 || graphHash_ == 0 || evidenceHash_ == 0 || replayIdentity_.empty()) {
        throw std::invalid_argument("trace recorder requires bounded capacity and replay identity");
    }
    // A run's whole trace usually fits without moving the events; larger traces grow as needed.
    encodedEvents_.reserve(std::min<std::uint64_t>(capacity_, kReservedEvents) * kReservedBytesPerEvent);
}

std::uint8_t TraceRecorder::record(const TraceEvent& event) {
    if (closed_) {
        return kTraceRefusedClosed;
    }
    if (eventCount_ >= capacity_) {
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
    const std::uint64_t sequence = eventCount_;
    // Nothing of a refused event may stay behind: what the steps below added is taken back on failure.
    const std::size_t storedBytes = encodedEvents_.size();
    const std::size_t violationCount = violations_.size();
    const std::size_t extraFieldCount = extraBytesFields_.size();
    try {
        findViolations(event, messageIndex_, violations_);
        ByteCount size;
        appendEvent(size, event, sequence);
        encodedEvents_.resize(storedBytes + size.size);
        ByteWriter writer{encodedEvents_.data() + storedBytes};
        appendEvent(writer, event, sequence);
        if (!event.extraBytes.empty()) {
            extraBytesFields_.push_back(
                {encodedEvents_.size() - event.extraBytes.size() - 8, event.extraBytes.size()});
        }
        if (event.hasMessageId && !messageIndex_.insert(event.messageId, sequence)) {
            throw std::invalid_argument("duplicate traced message id");
        }
    } catch (...) {
        encodedEvents_.resize(storedBytes);
        violations_.resize(violationCount);
        extraBytesFields_.resize(extraFieldCount);
        throw;
    }
    ++eventCount_;
    return kTraceRecorded;
}

std::vector<std::string> TraceRecorder::validateCausality() const {
    return violations_;
}

std::vector<TraceEvent> TraceRecorder::events() const {
    std::vector<TraceEvent> events;
    events.reserve(eventCount_);
    for (EventReader reader(encodedEvents_); !reader.atEnd();) {
        events.push_back(reader.event());
    }
    return events;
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
    appendLe64(out, eventCount_);
    if (includeEventBytes || extraBytesFields_.empty()) {
        appendBytes(out, encodedEvents_);
        return;
    }
    // Without event bytes every byte list is written as empty: its length 0 and no bytes.
    std::size_t from = 0;
    for (const ExtraBytesField& field : extraBytesFields_) {
        appendBytes(out, std::span(encodedEvents_).subspan(from, field.offset - from));
        appendLe64(out, 0);
        from = field.offset + 8 + field.size;
    }
    appendBytes(out, std::span(encodedEvents_).subspan(from));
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
