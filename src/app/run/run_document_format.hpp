#pragma once
// The files of a user-system run and the keys of runtime.json ("quelna-system-run-v1") and of the
// records of report.json. Both documents are compact JSON objects whose members stand in ascending byte
// order of their keys, each file followed by one "\n"; report.json is zero bytes without reports.

#include <string_view>

namespace Trelvik::Core::Orchestration::RunDocumentFormat {

inline constexpr std::string_view kTraceFile{"trace.jsonl"};
inline constexpr std::string_view kOutputFile{"output.jsonl"};
inline constexpr std::string_view kReportFile{"report.json"};
inline constexpr std::string_view kRuntimeFile{"runtime.json"};

inline constexpr std::string_view kSchema{"quelna-system-run-v1"};
inline constexpr std::string_view kStatusComplete{"scheduler-run-complete"};

// runtime.json
inline constexpr const char* kCapabilityEvidenceHashKey = "capability_evidence_hash";
inline constexpr const char* kCommitsKey = "commits";
inline constexpr const char* kEnginesKey = "engines";
inline constexpr const char* kEnginesStartedKey = "engines_started";
inline constexpr const char* kEnginesStoppedKey = "engines_stopped";
inline constexpr const char* kGraphHashKey = "graph_hash";
inline constexpr const char* kInputKey = "input";
inline constexpr const char* kOutputKey = "output";
inline constexpr const char* kReportsKey = "reports";
inline constexpr const char* kRootsKey = "roots";
inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kSourceKey = "source";
inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kSystemKey = "system";
inline constexpr const char* kTraceKey = "trace";
inline constexpr const char* kTraceEventsKey = "trace_events";
inline constexpr const char* kUntilKey = "until";

// members of "input", "output", "reports" and "trace"
inline constexpr const char* kPathKey = "path";
inline constexpr const char* kRecordsKey = "records";
inline constexpr const char* kSha256Key = "sha256";

// elements of "engines"
inline constexpr const char* kExecutionsKey = "executions";
inline constexpr const char* kIdKey = "id";
inline constexpr const char* kInputsKey = "inputs";
inline constexpr const char* kOutputsKey = "outputs";
inline constexpr const char* kSnapshotBytesKey = "snapshot_bytes";

// elements of report.json
inline constexpr const char* kConfidenceKey = "confidence";
inline constexpr const char* kContractKey = "contract";
inline constexpr const char* kLabelKey = "label";
inline constexpr const char* kScheduledAtKey = "scheduled_at";
inline constexpr const char* kSourceStateTimeKey = "source_state_time";
inline constexpr const char* kStabilityKey = "stability";
inline constexpr const char* kStateKey = "state";

}  // namespace Trelvik::Core::Orchestration::RunDocumentFormat
