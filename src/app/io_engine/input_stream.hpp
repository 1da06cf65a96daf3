#pragma once
// Reading of an input stream ("quelna-input-v1") into the shared artifact I/O state: every non-empty
// line becomes one InputRecord and its InputPayload, numbered from the state's next sequence. A line
// that is not JSON, and a time or value that does not fit its type (not finite, out of the range of
// int64 or float32), are refused with a message naming the record's line; such a value is never
// converted.

#include <string_view>

#include "app/io_engine/artifact_io_shared.hpp"

namespace Trelvik::Core::Orchestration {

// `shared.definitions` must be complete. Raises std::invalid_argument "input artifact line N: " and
// the JSON library's parse message (bounded, escaped) for a line that is not JSON, the library's own
// errors for JSON of the wrong shape, and std::invalid_argument for records the system cannot take; on
// failure the state may hold the records before the failing line, and the caller abandons it.
void readInputRecords(std::string_view bytes, ArtifactIoShared& shared);

}  // namespace Trelvik::Core::Orchestration
