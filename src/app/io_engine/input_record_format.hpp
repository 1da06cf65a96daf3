#pragma once
// Input records, "quelna-input-v1": JSON Lines, one object per non-empty line, each a timed float32
// vector for one source engine. Records are numbered 0, 1, 2... in file order, counting only non-empty
// lines; that number is the record's sequence and the ordinal of its work.

#include <string_view>

namespace Trelvik::Core::Orchestration::InputRecordFormat {

inline constexpr std::string_view kSchema{"quelna-input-v1"};

inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kEngineKey = "engine";
inline constexpr const char* kTimeKey = "time";  // model time in nanoseconds
inline constexpr const char* kValuesKey = "values";

// Label of the work scheduled for each record.
inline constexpr std::string_view kWorkLabel{"artifact-input"};

// Provenance of a source's publication: the prefix, the engine id, ":" and the record sequence.
inline constexpr std::string_view kProvenancePrefix{"artifact-input:"};

}  // namespace Trelvik::Core::Orchestration::InputRecordFormat
