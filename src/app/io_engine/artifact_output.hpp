#pragma once
// Rendering of the sinks' output records as the "quelna-output-v1" JSON Lines of output.jsonl.

#include <span>
#include <string>

#include "app/io_engine/artifact_io_records.hpp"
#include "app/io_engine/output_record_log.hpp"

namespace Trelvik::Core::Orchestration {

// One compact object and "\n" per record, in the given order (a log's is commit order); empty for no
// records. Values are widened exactly to double and written in the shortest form that reads back to
// the same double.
std::string renderOutputRecords(std::span<const OutputRecord> records);
std::string renderOutputLog(const OutputRecordLog& records);

}  // namespace Trelvik::Core::Orchestration
