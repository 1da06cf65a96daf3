/*
 * Judges a file's content by plain substring search and answers on the stream it is given.
 * checkFileToolContent is a separate first step that the three tools do not call themselves. The
 * two log tools share checkValidationLog, and each tool checks before it writes, so refused
 * content leaves `out` untouched.
 */
#include "app/validation/file_tools.hpp"

#include <stdexcept>

#include "app/validation/validation_evidence_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

bool contains(std::string_view content, std::string_view text) {
    return content.find(text) != std::string_view::npos;
}

// Tests presence only: the order and number of the markers do not matter, and a log without check
// lines passes.
void checkValidationLog(std::string_view content) {
    if (!contains(content, ValidationEvidence::kHeaderMarker) ||
        !contains(content, ValidationEvidence::kProvenanceMarker) ||
        !contains(content, ValidationEvidence::kSummaryMarker)) {
        throw std::runtime_error("invalid validation replay log");
    }
}

}  // namespace

void checkFileToolContent(std::string_view content) {
    if (content.empty() || contains(content, "0x")) {
        throw std::runtime_error("empty artifact or raw pointer-like content");
    }
}

int inspectReleaseManifest(std::string_view content, std::ostream& out) {
    // The match is byte for byte, so the single space after the colon is required.
    if (!contains(content, "\"release\": \"4.0.0\"") || !contains(content, "known_limits")) {
        throw std::runtime_error("invalid release manifest");
    }
    out << "system-inspect manifest=VALID bytes=" << content.size() << "\n";
    return 0;
}

int replayValidationLog(std::string_view content, std::ostream& out) {
    checkValidationLog(content);
    out << content;
    // The log is already echoed in full when the result is 2.
    return contains(content, ValidationEvidence::kCleanSummaryMarker) ? 0 : 2;
}

int benchmarkValidationLog(std::string_view content, std::ostream& out) {
    checkValidationLog(content);
    out << ValidationEvidence::kBenchmarkMetadataLine;
    // A '\r' before a '\n' stays part of its line; a last line without '\n' still counts.
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        if (contains(line, ValidationEvidence::kCheckMarker)) {
            out << line << "\n";
        }
        // Without a '\n', `end` is npos and npos + 1 would wrap to 0, so the loop would never end;
        // the whole rest is removed instead.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    }
    return 0;
}

}  // namespace Trelvik::Core::Orchestration
