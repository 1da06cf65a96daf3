/*
 * Rebuilds events from bytes with a cursor that moves forward only, each read consuming exactly
 * the width the writer used for that field. The order of the reads is therefore the format itself:
 * swapping or skipping one shifts everything after it. Nothing marks where one event ends and the
 * next begins, so an event is found only by decoding those before it.
 */
#include "orchestration/trace_event_encoding.hpp"

#include <string>

namespace Trelvik::Core::Orchestration {
namespace {

// Reads back what appendTraceEvent wrote; the bytes are trusted to be that, so they are never short.
class EventReader {
public:
    explicit EventReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return at_ == bytes_.size(); }

    TraceEvent event() {
        TraceEvent event;
        event.sequence = le64();
        event.kind = u8();
        // The flag byte tells whether sixteen id bytes follow. When it is 0 they are absent from
        // the stream and messageId keeps its default.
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
        // Written as the unsigned bit pattern, so negative times survive: -1 is stored as eight
        // 0xFF bytes and comes back as -1.
        event.modelTime = static_cast<std::int64_t>(le64());
        event.payload = payload();
        event.schedulingWord = text();
        event.transportWord = text();
        event.adapterWeightHash = text();
        event.configHash = text();
        event.graphHash = le64();
        event.evidenceHash = le64();
        event.extraText = text();
        // This length is a u64, where texts use a u32. The byte list has to stay the last field,
        // because the recorder leaves it out by cutting the encoding's tail and writing a zero
        // length.
        const std::span<const std::uint8_t> extra = take(le64());
        event.extraBytes.assign(extra.begin(), extra.end());
        return event;
    }

private:
    // The result views the input bytes, so callers copy from it what the event keeps.
    std::span<const std::uint8_t> take(std::uint64_t count) {
        const std::span<const std::uint8_t> taken = bytes_.subspan(at_, count);
        at_ += count;
        return taken;
    }
    std::uint64_t little(int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            // The byte is widened before the shift, which reaches 56 bits for a u64. For example,
            // 2C 01 00 00 read as four bytes gives 0x2C + (0x01 << 8) = 300.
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

}  // namespace

// `expected` only sizes the reservation; the loop runs until the bytes are used up, so a wrong
// count costs at most memory or a reallocation.
std::vector<TraceEvent> readTraceEvents(std::span<const std::uint8_t> bytes, std::size_t expected) {
    std::vector<TraceEvent> events;
    events.reserve(expected);
    for (EventReader reader(bytes); !reader.atEnd();) {
        events.push_back(reader.event());
    }
    return events;
}

}  // namespace Trelvik::Core::Orchestration
