#pragma once
// The JSON Lines evidence of the legacy validation suite: a header line, one check line per contract
// row and a summary line, assembled as text with members in a fixed order and no spaces. The replay
// and benchmark tools recognise the evidence by the exact byte markers below, so the writer and the
// readers share them.

#include <string_view>

namespace Trelvik::Core::Orchestration::ValidationEvidence {

inline constexpr std::string_view kVersion = "orchestration-validation-v1";
inline constexpr std::string_view kRunIdPrefix = "orchestration-";
inline constexpr std::string_view kProvenancePrefix = "canonical:A-M;binary-dir=";

inline constexpr std::string_view kHeaderMarker = "\"type\":\"header\"";
inline constexpr std::string_view kProvenanceMarker = "\"provenance\":";
inline constexpr std::string_view kCheckMarker = "\"type\":\"check\"";
inline constexpr std::string_view kSummaryMarker = "\"type\":\"summary\"";
// Written by a summary with no failed and no blocked row.
inline constexpr std::string_view kCleanSummaryMarker = "\"fail\":0,\"blocked\":0";

// The first line the benchmark tool writes, before the check lines it copies.
inline constexpr std::string_view kBenchmarkMetadataLine =
    "{\"type\":\"benchmark-metadata\",\"warmup\":0,\"repetitions\":1,\"method\":\"isolated-contract-"
    "process\"}\n";

}  // namespace Trelvik::Core::Orchestration::ValidationEvidence
