/*
 * Converts a JorvEvent to and from its fixed-size record, with writer and reader each listing the
 * same byte offsets, so a field moved in one must move in the other.
 */
#include "jorv/events/jorv_event_record.hpp"

namespace Trelvik::Core::Jorv {

void appendEventRecord(Blob& bytes, const JorvEvent& event) {
    appendPadded<kEventRecordBytes>(bytes, [&](PaddedRecord<kEventRecordBytes>& record) {
        record.put<0>(event.time);
        record.put<8>(event.handle);
        record.put<16>(event.kind);
        record.put<24>(event.source);
        record.put<32>(event.target);
        record.put<40>(event.edge);
        record.put<48>(event.value);
        record.put<56>(event.extra);
    });
}

bool readEventRecord(BlobCursor& cursor, JorvEvent& out) {
    PaddedRecord<kEventRecordBytes> record;
    // The fields are copied out only after the whole record has been read, so a failed read leaves
    // `out` as it was.
    if (!readPadded(cursor, record)) {
        return false;
    }
    out.time = record.get<0, ModelTime>();
    out.handle = record.get<8, std::uint64_t>();
    out.kind = record.get<16, std::uint8_t>();
    out.source = record.get<24, NodeId>();
    out.target = record.get<32, NodeId>();
    out.edge = record.get<40, EdgeId>();
    out.value = record.get<48, double>();
    out.extra = record.get<56, std::uint64_t>();
    return true;
}

}  // namespace Trelvik::Core::Jorv
