#pragma once
// FireRecord: one committed spike, and its 24-byte blob record (int64 time, u64 neuron, u64 cause), the
// form in which the window engine's fire log and the lineage observer's fires are saved.

#include <cstddef>
#include <cstdint>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

struct FireRecord {
    ModelTime time = 0;
    NodeId neuron = 0;
    // Handle of the event that caused the spike; kNoCauseHandle for a spontaneous spike.
    std::uint64_t cause = kNoCauseHandle;

    friend bool operator==(const FireRecord&, const FireRecord&) = default;
};

inline constexpr std::size_t kFireRecordBytes = 24;

inline void appendFireRecord(Blob& bytes, const FireRecord& fire) {
    appendWord(bytes, fire.time);
    appendWord(bytes, fire.neuron);
    appendWord(bytes, fire.cause);
}

// Leaves the cursor and `out` unchanged when fewer than 24 bytes remain.
inline bool readFireRecord(BlobCursor& cursor, FireRecord& out) {
    if (cursor.remaining() < kFireRecordBytes) {
        return false;
    }
    readWord(cursor, out.time);
    readWord(cursor, out.neuron);
    readWord(cursor, out.cause);
    return true;
}

}  // namespace Trelvik::Core::Jorv
