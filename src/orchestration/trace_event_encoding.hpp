#pragma once
// The binary layout of one trace event inside the trace record, written once for every sink of
// byte_append.hpp (a byte vector, a ByteCount, a ByteWriter), and read back by readTraceEvents. Every
// number is little-endian, every text a u32 length and its bytes. Stored traces depend on this layout.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/trace_event.hpp"

namespace Trelvik::Core::Orchestration {

// The u64 that precedes an event's byte list.
inline constexpr std::size_t kTraceByteListLengthSize = 8;

template <typename Out>
void appendTraceString(Out& out, std::string_view text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    appendBytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <typename Out>
void appendTraceMessageId(Out& out, const MessageId& id) {
    appendLe64(out, id.producerEpoch);
    appendLe64(out, id.counter);
}

template <typename Out>
void appendTracePayload(Out& out, const PayloadHandle& payload) {
    const TensorDescriptor& descriptor = payload.descriptor;
    appendTraceString(out, payload.storeId);
    appendLe64(out, payload.slot);
    appendLe64(out, payload.generation);
    appendLe64(out, payload.ownerEpoch);
    appendTraceString(out, descriptor.schema);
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

// The event with its byte list. `sequence` stands in for the event's own.
template <typename Out>
void appendTraceEvent(Out& out, const TraceEvent& event, std::uint64_t sequence) {
    appendLe64(out, sequence);
    appendU8(out, event.kind);
    appendU8(out, event.hasMessageId ? 1 : 0);
    if (event.hasMessageId) {
        appendTraceMessageId(out, event.messageId);
    }
    appendLe32(out, static_cast<std::uint32_t>(event.parents.size()));
    for (const MessageId& parent : event.parents) {
        appendTraceMessageId(out, parent);
    }
    appendTraceString(out, event.rootCause);
    appendTraceString(out, event.engineId);
    appendU8(out, event.adapterId ? 1 : 0);
    if (event.adapterId) {
        appendTraceString(out, *event.adapterId);
    }
    appendLe64(out, event.engineEpoch);
    appendTraceString(out, event.replayIdentity);
    appendLe64(out, event.transitionId);
    appendLe64(out, static_cast<std::uint64_t>(event.modelTime));
    appendTracePayload(out, event.payload);
    appendTraceString(out, event.schedulingWord);
    appendTraceString(out, event.transportWord);
    appendTraceString(out, event.adapterWeightHash);
    appendTraceString(out, event.configHash);
    appendLe64(out, event.graphHash);
    appendLe64(out, event.evidenceHash);
    appendTraceString(out, event.extraText);
    appendLe64(out, event.extraBytes.size());
    appendBytes(out, event.extraBytes);
}

// The events that a sequence of appendTraceEvent encodings holds, in order. The bytes must be such a
// sequence, as the recorder keeps them; nothing is checked.
std::vector<TraceEvent> readTraceEvents(std::span<const std::uint8_t> bytes, std::size_t expected = 0);

}  // namespace Trelvik::Core::Orchestration
