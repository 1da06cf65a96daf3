#pragma once
// Output records, "quelna-output-v1": the JSON Lines of output.jsonl, one compact object per message a
// sink committed, in commit order. The JSON library keeps members in ascending key order, so every line
// reads connection, content_hash, engine, message {counter, epoch}, port, provenance, run, schema,
// time, values.

#include <string_view>

namespace Trelvik::Core::Orchestration::OutputRecordFormat {

inline constexpr std::string_view kSchema{"quelna-output-v1"};

inline constexpr const char* kConnectionKey = "connection";
inline constexpr const char* kContentHashKey = "content_hash";
inline constexpr const char* kEngineKey = "engine";
inline constexpr const char* kMessageKey = "message";
inline constexpr const char* kMessageCounterKey = "counter";
inline constexpr const char* kMessageEpochKey = "epoch";
inline constexpr const char* kPortKey = "port";
inline constexpr const char* kProvenanceKey = "provenance";
inline constexpr const char* kRunKey = "run";
inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kTimeKey = "time";
inline constexpr const char* kValuesKey = "values";

}  // namespace Trelvik::Core::Orchestration::OutputRecordFormat
