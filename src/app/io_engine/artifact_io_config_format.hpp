#pragma once
// The configuration component of an artifact I/O engine: a JSON object naming its schema and whether
// the engine is a source of input records or a sink that keeps what it receives. Other keys are ignored.

#include <string_view>

namespace Trelvik::Core::Orchestration::ArtifactIoConfigFormat {

inline constexpr std::string_view kRole{"configuration"};
inline constexpr std::string_view kSchema{"quelna-artifact-io-engine-v1"};

inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kModeKey = "mode";

inline constexpr std::string_view kModeSource{"source"};
inline constexpr std::string_view kModeSink{"sink"};

}  // namespace Trelvik::Core::Orchestration::ArtifactIoConfigFormat
