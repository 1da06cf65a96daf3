#pragma once
// The transformer engine configuration "quelna-transformer-engine-v1" (a JSON object; other keys are
// ignored) and the artifact component roles of a transformer engine.
//
//   "schema"       exactly kTransformerEngineSchema
//   "transformer"  the name of the transformer declaration in the "declaration" component
//   "seed"         optional session seed, a positive integer, default 1
//   "inputs"       optional object: system input port id -> transformer input port name
//   "outputs"      optional object: system output port id -> transformer output port name

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Orchestration::TransformerEngineConfig {

inline constexpr std::string_view kSchema{"quelna-transformer-engine-v1"};

inline constexpr const char* kSchemaKey = "schema";
inline constexpr const char* kTransformerKey = "transformer";
inline constexpr const char* kSeedKey = "seed";
inline constexpr const char* kInputsKey = "inputs";
inline constexpr const char* kOutputsKey = "outputs";
inline constexpr std::uint64_t kDefaultSeed = 1;

inline constexpr std::string_view kDeclarationRole{"declaration"};
inline constexpr std::string_view kCheckpointRole{"checkpoint"};
inline constexpr std::string_view kConfigurationRole{"configuration"};
inline constexpr std::string_view kTokenizerRole{"tokenizer"};

// Size limits of the tokenizer component, by its file kind.
inline constexpr std::uint64_t kMaxByteTokenizerBytes = 1048576;
inline constexpr std::uint64_t kMaxSubwordTokenizerBytes = 16777216;

}  // namespace Trelvik::Core::Orchestration::TransformerEngineConfig
