#pragma once
// Reading of an input stream ("quelna-input-v1") into the shared artifact I/O state: every non-empty
// line becomes one InputRecord and its InputPayload, numbered from the state's next sequence. A time or
// value that does not fit its type (not finite, out of the range of int64 or float32) is refused with a
// message naming the record's line; it is never converted.

#include <string_view>

#include "app/artifact_io_shared.hpp"

namespace Trelvik::Core::Orchestration {

// `shared.definitions` must be complete. Raises the JSON library's errors for malformed lines and
// std::invalid_argument for records the system cannot take; on failure the state may hold the records
// before the failing line, and the caller abandons it.
void readInputRecords(std::string_view bytes, ArtifactIoShared& shared);

}  // namespace Trelvik::Core::Orchestration
