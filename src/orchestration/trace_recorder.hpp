#pragma once
// The causal trace of one run: an ITraceSink that keeps up to `capacity` events in record order and
// refuses events bound to another system, evidence or replay identity. Once full it either closes
// (overflow mode 1) or drops further events; either way the trace is then marked incomplete. It can
// check afterwards that every message event has a causal origin among earlier events, and renders the
// whole recording as the one line of trace.jsonl. Single-threaded; owns copies of all recorded events.
// Each event is kept as its encoding, compacted against the events before it (TraceEventStore), and
// message ids in a flat index: recording costs the same per event however long the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/message_index.hpp"
#include "orchestration/trace_event_store.hpp"
#include "orchestration/trace_sink.hpp"

namespace Trelvik::Core::Orchestration {

class TraceRecorder final : public ITraceSink {
public:
    // Raises std::invalid_argument for a zero capacity, graph hash or evidence hash, or an empty identity.
    TraceRecorder(std::uint64_t capacity, std::uint8_t overflowMode, std::uint64_t graphHash,
                  std::uint64_t evidenceHash, std::string replayIdentity);

    // 0 recorded, 1 dropped (full, open), 2 refused (closed). Raises std::invalid_argument, recording
    // nothing, for a binding mismatch or a message id seen before.
    std::uint8_t record(const TraceEvent& event) override;

    // One entry per violation, in event order; empty when every message event is causally sound.
    std::vector<std::string> validateCausality() const;

    // The recorded events, read back from their encoding, in record order.
    std::vector<TraceEvent> events() const;

    // The little-endian trace encoding; the events' byte lists are written only when asked for.
    std::vector<std::uint8_t> encodeTraceRecord(bool includeEventBytes) const;

    // {"schema":"quelna-trace/1","record":"<hex of the encoding>"} and a line feed.
    std::string toJsonl(bool includeEventBytes) const;
    // The same line, after which the recorder lets its events go: it is left closed and empty, with no
    // events, no violations and an event count of 0; complete() is kept. For the run's last use of it,
    // so that its events and their text are not held at once.
    std::string takeJsonl(bool includeEventBytes);

    bool complete() const noexcept { return complete_; }
    bool closed() const noexcept { return closed_; }
    std::uint64_t eventCount() const noexcept { return eventCount_; }

private:
    template <typename Out>
    void appendRecord(Out& out, bool includeEventBytes) const;

    std::uint64_t capacity_;
    std::uint8_t overflowMode_;
    std::uint64_t graphHash_;
    std::uint64_t evidenceHash_;
    std::string replayIdentity_;
    bool complete_ = true;
    bool closed_ = false;

    // An event with a non-empty byte list: its encoding ends in the list's length field and `size` bytes.
    struct ExtraBytesField {
        std::uint64_t event;
        std::size_t size;
    };

    std::uint64_t eventCount_ = 0;
    TraceEventStore events_;  // every event's encoding with its byte list
    std::vector<std::uint8_t> encoding_;  // scratch for the event being recorded
    std::vector<ExtraBytesField> extraBytesFields_;
    MessageIndex messageIndex_;
    std::vector<std::string> violations_;  // found as the events are recorded
};

}  // namespace Trelvik::Core::Orchestration
