#pragma once
// The 64-byte blob record of a JorvEvent, assembled into zeroed bytes so its unused bytes are 0:
// 0 int64 time, 8 u64 handle, 16 kind byte, 17..23 zero, 24 u64 source, 32 u64 target, 40 u64 edge,
// 48 f64 value, 56 u64 extra.

#include <cstddef>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kEventRecordBytes = 64;

void appendEventRecord(Blob& bytes, const JorvEvent& event);
bool readEventRecord(BlobCursor& cursor, JorvEvent& out);

}  // namespace Trelvik::Core::Jorv
