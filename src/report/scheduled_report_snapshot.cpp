/*
 * Turns a scheduled report engine's own state, together with its inner engine's snapshot, into one
 * byte string and back. The encoder writes the magic, the inner snapshot with its length, the
 * statistics, then the queue, records and outcomes, each list behind its count. The decoder pulls
 * the same fields in the same order through a Reader that holds the position, so a field added,
 * dropped or moved on one side must change on the other too. Nothing partial comes back: a failed
 * check throws and the half-built state is discarded. The inner snapshot is passed through as
 * opaque bytes.
 */
#include "report/scheduled_report_snapshot.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/byte_cursor.hpp"
#include "report/scheduled_report_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = ScheduledReportFormat;

// The fewest bytes one entry of each list can take, which bounds what a count may reserve.
constexpr std::size_t kMinRecordBytes = 8 + 8 + 1 + 1 + 8;
// Transition id and time take 8 bytes each, an empty label its 4-byte length, the flag 1: 21
// bytes.
constexpr std::size_t kMinOutcomeBytes = 8 + 8 + 4 + 1;

// A 32-bit byte length, then the raw bytes with no terminator: "abc" takes 7 bytes, an empty text
// 4. Reader::text() takes it back.
void appendText(std::vector<std::uint8_t>& out, std::string_view text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    appendBytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each optional field is led by a byte of 1 or 0, and its value follows only after a 1. A record
// without optional fields and with two digests therefore takes 26 + 16 = 42 bytes; a consumed
// message adds 16.
void appendRecord(std::vector<std::uint8_t>& out, const ExecutionRecord& record) {
    appendLe64(out, record.transitionId);
    appendLe64(out, static_cast<std::uint64_t>(record.modelTime));
    appendU8(out, record.consumedMessage ? 1 : 0);
    if (record.consumedMessage) {
        appendLe64(out, record.consumedMessage->producerEpoch);
        appendLe64(out, record.consumedMessage->counter);
    }
    appendU8(out, record.consumedPayloadDigest ? 1 : 0);
    if (record.consumedPayloadDigest) {
        appendLe64(out, *record.consumedPayloadDigest);
    }
    appendLe64(out, record.producedPayloadDigests.size());
    for (const std::uint64_t digest : record.producedPayloadDigests) {
        appendLe64(out, digest);
    }
}

// Must not return: callers go on as if their check had held, as readDelivery does when it uses the
// found route.
[[noreturn]] void invalid() {
    throw std::invalid_argument("invalid scheduled report engine snapshot");
}

// Reads fail through invalid(), so the decoder below reads like the layout.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

    std::uint8_t u8() {
        std::uint8_t value = 0;
        if (!cursor_.readU8(value)) {
            invalid();
        }
        return value;
    }
    std::uint32_t u32() {
        std::uint32_t value = 0;
        if (!cursor_.readLe32(value)) {
            invalid();
        }
        return value;
    }
    std::uint64_t u64() {
        std::uint64_t value = 0;
        if (!cursor_.readLe64(value)) {
            invalid();
        }
        return value;
    }
    // Undoes the encoder's cast to unsigned: -1 is stored as 64 one bits and comes back as -1.
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    std::span<const std::uint8_t> bytes(std::uint64_t count) {
        std::span<const std::uint8_t> out;
        // The count is compared in 64 bits before it is narrowed, so a value wider than
        // std::size_t cannot pass as a small one.
        if (count > cursor_.remaining() || !cursor_.readBytes(static_cast<std::size_t>(count), out)) {
            invalid();
        }
        return out;
    }
    std::string text() {
        const std::span<const std::uint8_t> raw = bytes(u32());
        return {raw.begin(), raw.end()};
    }
    // How many entries of at least `minBytes` each the rest could hold: a forged count reserves no more.
    std::size_t reservable(std::uint64_t count, std::size_t minBytes) const {
        // With 100 bytes left, a count of 1000000 and 21 bytes an entry this gives 4; a count of 3
        // gives 3.
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, cursor_.remaining() / minBytes));
    }
    bool atEnd() const { return cursor_.atEnd(); }

private:
    ByteCursor cursor_;
};

QueuedReportDelivery readDelivery(Reader& in, const ReportRoutes& routes) {
    QueuedReportDelivery delivery;
    delivery.connectionId = in.text();
    delivery.workLabel = in.text();
    delivery.messageLabel = in.text();
    delivery.source_state_time = in.i64();
    delivery.expires_at = in.i64();
    if (delivery.source_state_time < 0 || delivery.source_state_time >= delivery.expires_at) {
        invalid();
    }
    const auto route = routes.find(delivery.connectionId);
    if (route == routes.end()) {
        invalid();
    }
    // The size comes from the route's port, and the stored count must agree with it: a port of
    // shape {2, 3} accepts only 6. A port without a defined count fails before the count is read.
    const std::optional<std::uint64_t> elements = definedElementCount(route->second);
    if (!elements || in.u64() != *elements) {
        invalid();
    }
    const std::span<const std::uint8_t> raw = in.bytes(*elements * 4);  // elements <= remaining / 4
    delivery.modality.reserve(static_cast<std::size_t>(*elements));
    for (std::size_t i = 0; i < raw.size(); i += 4) {
        const float value = std::bit_cast<float>(loadLe32(raw.data() + i));
        if (!std::isfinite(value)) {
            invalid();
        }
        delivery.modality.push_back(value);
    }
    return delivery;
}

ExecutionRecord readRecord(Reader& in) {
    ExecutionRecord record;
    record.transitionId = in.u64();
    record.modelTime = in.i64();
    if (in.u8() != 0) {
        const std::uint64_t epoch = in.u64();
        record.consumedMessage = MessageId{epoch, in.u64()};
    }
    if (in.u8() != 0) {
        record.consumedPayloadDigest = in.u64();
    }
    const std::uint64_t produced = in.u64();
    record.producedPayloadDigests.reserve(in.reservable(produced, 8));
    for (std::uint64_t i = 0; i < produced; ++i) {
        record.producedPayloadDigests.push_back(in.u64());
    }
    return record;
}

DeliveryOutcome readOutcome(Reader& in) {
    DeliveryOutcome outcome;
    outcome.transitionId = in.u64();
    outcome.modelTime = in.i64();
    outcome.workLabel = in.text();
    const std::uint8_t expired = in.u8();
    if (expired > 1) {
        invalid();
    }
    outcome.expired = expired == 1;
    return outcome;
}

}  // namespace

std::optional<std::uint64_t> definedElementCount(const PortSpec& port) {
    if (port.shape.empty()) {
        return std::nullopt;
    }
    std::uint64_t count = 1;
    for (const std::uint64_t extent : port.shape) {
        // Dividing first tells whether the product would overflow without computing it; testing
        // for zero before that keeps the division defined. Shape {2, 3, 4} goes 2, 6, 24.
        if (extent == 0 || count > std::numeric_limits<std::uint64_t>::max() / extent) {
            return std::nullopt;
        }
        count *= extent;
    }
    return count;
}

std::vector<std::uint8_t> encodeScheduledReportSnapshot(std::span<const std::uint8_t> innerSnapshot,
                                                        const ScheduledReportState& state) {
    std::vector<std::uint8_t> out;
    appendText(out, Format::kMagic);
    appendLe64(out, innerSnapshot.size());
    appendBytes(out, innerSnapshot);
    appendLe64(out, static_cast<std::uint64_t>(state.statistics.lastModelTime));
    appendLe64(out, state.statistics.executions);
    appendLe64(out, state.statistics.inputs);
    appendLe64(out, state.statistics.outputs);
    appendLe64(out, state.queue.size());
    // Only the delivery is written, not its map key. The decoder rebuilds the key from workLabel,
    // so the two must be equal for the state to come back unchanged.
    for (const auto& [label, delivery] : state.queue) {
        appendText(out, delivery.connectionId);
        appendText(out, delivery.workLabel);
        appendText(out, delivery.messageLabel);
        appendLe64(out, static_cast<std::uint64_t>(delivery.source_state_time));
        appendLe64(out, static_cast<std::uint64_t>(delivery.expires_at));
        appendLe64(out, delivery.modality.size());
        for (const float value : delivery.modality) {
            appendLe32(out, std::bit_cast<std::uint32_t>(value));
        }
    }
    appendLe64(out, state.records.size());
    for (const ExecutionRecord& record : state.records) {
        appendRecord(out, record);
    }
    appendLe64(out, state.outcomes.size());
    for (const DeliveryOutcome& outcome : state.outcomes) {
        appendLe64(out, outcome.transitionId);
        appendLe64(out, static_cast<std::uint64_t>(outcome.modelTime));
        appendText(out, outcome.workLabel);
        appendU8(out, outcome.expired ? 1 : 0);
    }
    return out;
}

DecodedScheduledReportSnapshot decodeScheduledReportSnapshot(std::span<const std::uint8_t> bytes,
                                                             const ReportRoutes& routes,
                                                             std::uint64_t queueCapacity) {
    Reader in(bytes);
    if (in.text() != Format::kMagic) {
        invalid();
    }
    DecodedScheduledReportSnapshot decoded;
    // A view, not a copy: the caller's buffer must outlive the use of innerSnapshot, while the
    // decoded state owns its data.
    decoded.innerSnapshot = in.bytes(in.u64());
    ScheduledReportState& state = decoded.state;
    state.statistics.lastModelTime = in.i64();
    state.statistics.executions = in.u64();
    state.statistics.inputs = in.u64();
    state.statistics.outputs = in.u64();

    const std::uint64_t queued = in.u64();
    // Checked before the loop, so an oversized queue fails before its first delivery is read; a
    // capacity of 0 accepts only an empty queue.
    if (queued > queueCapacity) {
        invalid();
    }
    for (std::uint64_t i = 0; i < queued; ++i) {
        QueuedReportDelivery delivery = readDelivery(in, routes);
        std::string label = delivery.workLabel;
        if (!state.queue.emplace(std::move(label), std::move(delivery)).second) {
            invalid();
        }
    }
    const std::uint64_t records = in.u64();
    state.records.reserve(in.reservable(records, kMinRecordBytes));
    // The loop runs to the stored count, not the reserved one, so a count too large for the data
    // ends in a failed read.
    for (std::uint64_t i = 0; i < records; ++i) {
        state.records.push_back(readRecord(in));
    }
    const std::uint64_t outcomes = in.u64();
    state.outcomes.reserve(in.reservable(outcomes, kMinOutcomeBytes));
    for (std::uint64_t i = 0; i < outcomes; ++i) {
        state.outcomes.push_back(readOutcome(in));
    }
    if (!in.atEnd()) {
        invalid();
    }
    return decoded;
}

}  // namespace Trelvik::Core::Orchestration
