#pragma once
// Rendering of the sinks' output records as the "quelna-output-v1" JSON Lines of output.jsonl.

#include <string>

#include "app/io_engine/output_record_log.hpp"

namespace Trelvik::Core::Orchestration {

// One compact object and "\n" per record, in commit order; empty for no records. Values are widened
// exactly to double and written in the shortest form that reads back to the same double.
std::string renderOutputLog(const OutputRecordLog& records);

}  // namespace Trelvik::Core::Orchestration
