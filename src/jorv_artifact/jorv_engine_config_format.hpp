#pragma once
// The JORV engine configuration "quelna-jorv-engine-v1" (a JSON object; other keys are ignored) and the
// artifact component roles of a jorv engine.
//
//   "schema"                 exactly kSchema
//   "network"                the network of the "declaration" component to lower
//   "backend"                "cpu" (default), "cuda" or "auto"
//   "cpu_fallback"           may a CUDA request run on the CPU without a device; default true
//   "resident_finalization"  "canonical" (default) or "compact"; compact needs "cuda" or "auto"
//   "seed"                   positive 64-bit integer, default 1
//   "horizon_ns"             positive signed 64-bit integer, default 1000000000
//   "inputs"                 optional object: system input port id -> channel name, channel name array
//                            or {"population", "delay_ns", "gain"}
//   "outputs"                optional object: system output port id -> population name, population name
//                            array or {"population", "readout": "membrane" | "spike_count"}

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Orchestration::JorvEngineConfig {

inline constexpr std::string_view kSchema{"quelna-jorv-engine-v1"};

inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kNetworkKey = "network";
inline constexpr const char* kBackendKey = "backend";
inline constexpr const char* kCpuFallbackKey = "cpu_fallback";
inline constexpr const char* kFinalizationKey = "resident_finalization";
inline constexpr const char* kSeedKey = "seed";
inline constexpr const char* kHorizonKey = "horizon_ns";
inline constexpr const char* kInputsKey = "inputs";
inline constexpr const char* kOutputsKey = "outputs";
inline constexpr const char* kPopulationKey = "population";
inline constexpr const char* kDelayKey = "delay_ns";
inline constexpr const char* kGainKey = "gain";
inline constexpr const char* kReadoutKey = "readout";

inline constexpr std::string_view kBackendCpu{"cpu"};
inline constexpr std::string_view kBackendCuda{"cuda"};
inline constexpr std::string_view kBackendAuto{"auto"};
inline constexpr std::string_view kFinalizationCanonical{"canonical"};
inline constexpr std::string_view kFinalizationCompact{"compact"};
inline constexpr std::string_view kReadoutMembrane{"membrane"};
inline constexpr std::string_view kReadoutSpikeCount{"spike_count"};

inline constexpr std::uint64_t kDefaultSeed = 1;
inline constexpr std::int64_t kDefaultHorizonNs = 1000000000;

// The runtime input name of a system input port is this prefix followed by the port id.
inline constexpr std::string_view kInputNamePrefix{"port:"};

inline constexpr std::string_view kDeclarationRole{"declaration"};
inline constexpr std::string_view kConfigurationRole{"configuration"};

}  // namespace Trelvik::Core::Orchestration::JorvEngineConfig
