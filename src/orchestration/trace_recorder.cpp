#include "orchestration/trace_recorder.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/trace_event_encoding.hpp"
#include "orchestration/trace_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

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
    // Nothing of a refused event may stay behind: what the steps below added is taken back on failure,
    // and the event is stored last, by a step that cannot fail.
    const std::size_t violationCount = violations_.size();
    const std::size_t extraFieldCount = extraBytesFields_.size();
    try {
        findViolations(event, messageIndex_, violations_);
        encoding_.clear();
        appendTraceEvent(encoding_, event, sequence);
        events_.reserveFor(encoding_);
        if (!event.extraBytes.empty()) {
            extraBytesFields_.push_back({sequence, event.extraBytes.size()});
        }
        if (event.hasMessageId && !messageIndex_.insert(event.messageId, sequence)) {
            throw std::invalid_argument("duplicate traced message id");
        }
    } catch (...) {
        violations_.resize(violationCount);
        extraBytesFields_.resize(extraFieldCount);
        throw;
    }
    events_.append(encoding_);
    ++eventCount_;
    return kTraceRecorded;
}

std::vector<std::string> TraceRecorder::validateCausality() const {
    return violations_;
}

std::vector<TraceEvent> TraceRecorder::events() const {
    std::vector<TraceEvent> events;
    events.reserve(eventCount_);
    events_.forEach([&events](std::size_t, std::span<const std::uint8_t> encoding) {
        std::vector<TraceEvent> one = readTraceEvents(encoding, 1);
        events.push_back(std::move(one.front()));
    });
    return events;
}

template <typename Out>
void TraceRecorder::appendRecord(Out& out, bool includeEventBytes) const {
    appendBytes(out,
                std::span(reinterpret_cast<const std::uint8_t*>(kTraceMagic.data()), kTraceMagic.size()));
    appendU8(out, overflowMode_);
    appendLe64(out, graphHash_);
    appendLe64(out, evidenceHash_);
    appendTraceString(out, replayIdentity_);
    appendU8(out, complete_ ? 1 : 0);
    appendLe64(out, capacity_);
    appendLe64(out, eventCount_);
    // Without event bytes every byte list is written as empty: its length 0 and no bytes.
    auto field = extraBytesFields_.begin();
    events_.forEach([&](std::size_t index, std::span<const std::uint8_t> encoding) {
        if (field == extraBytesFields_.end() || field->event != index) {
            appendBytes(out, encoding);
            return;
        }
        const std::size_t size = field->size;
        ++field;
        if (includeEventBytes) {
            appendBytes(out, encoding);
            return;
        }
        appendBytes(out, encoding.first(encoding.size() - kTraceByteListLengthSize - size));
        appendLe64(out, 0);
    });
}

std::vector<std::uint8_t> TraceRecorder::encodeTraceRecord(bool includeEventBytes) const {
    // Counted first, so that the whole record is allocated once.
    ByteCount size;
    appendRecord(size, includeEventBytes);
    std::vector<std::uint8_t> out(size.size);
    ByteWriter writer{out.data()};
    appendRecord(writer, includeEventBytes);
    return out;
}

std::string TraceRecorder::toJsonl(bool includeEventBytes) const {
    constexpr std::string_view kHead{"{\"schema\":\""};
    constexpr std::string_view kMiddle{"\",\"record\":\""};
    constexpr std::string_view kTail{"\"}\n"};
    // The hex image is written straight from the recorded events into a line sized once: a run's
    // trace is tens of megabytes, and a byte copy of the record beside its hex would add half again.
    ByteCount size;
    appendRecord(size, includeEventBytes);
    std::string line;
    line.reserve(kHead.size() + kTraceSchema.size() + kMiddle.size() + 2 * size.size + kTail.size());
    line.append(kHead).append(kTraceSchema).append(kMiddle);
    const std::size_t hexStart = line.size();
    line.resize(hexStart + 2 * size.size);
    HexWriter writer{line.data() + hexStart};
    appendRecord(writer, includeEventBytes);
    line.append(kTail);
    return line;
}

std::string TraceRecorder::takeJsonl(bool includeEventBytes) {
    std::string line = toJsonl(includeEventBytes);
    // Swapped with empty ones, so that the memory itself goes and not only the contents.
    events_.release();
    std::vector<std::uint8_t>().swap(encoding_);
    std::vector<ExtraBytesField>().swap(extraBytesFields_);
    messageIndex_ = MessageIndex();
    std::vector<std::string>().swap(violations_);
    eventCount_ = 0;
    closed_ = true;
    return line;
}

}  // namespace Trelvik::Core::Orchestration
