#pragma once
// The three small tools besides the run tool. Each checks the whole content of one file textually
// (nothing is parsed as JSON), writes its answer to `out` and returns the exit code; a refused
// content raises std::runtime_error with the tool's message.

#include <ostream>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// Shared first check: std::runtime_error "empty artifact or raw pointer-like content" for an empty
// content or one holding "0x" anywhere.
void checkFileToolContent(std::string_view content);

// A release manifest names release "4.0.0" and its known limits; answers with the content's size.
int inspectReleaseManifest(std::string_view content, std::ostream& out);

// Echoes validation evidence; 0 when its summary records no failed and no blocked row, else 2.
int replayValidationLog(std::string_view content, std::ostream& out);

// Writes the benchmark metadata line, then the check lines of validation evidence in order.
int benchmarkValidationLog(std::string_view content, std::ostream& out);

}  // namespace Trelvik::Core::Orchestration
