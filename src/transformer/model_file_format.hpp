#pragma once
// Constants of the "QUELCTM1" transformer model file (in the transformer artifact container): its
// magic, its two versions, the provenance marker of version 2 and the canonical tensor names. Stored
// model files depend on these exact values.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kModelFileMagic = "QUELCTM1";
// Version 1 holds no provenance; version 2 is a migrated model and carries one.
inline constexpr std::uint16_t kModelFileVersion = 1;
inline constexpr std::uint16_t kMigratedModelFileVersion = 2;
// The manifest byte that precedes the provenance text of a version-2 file.
inline constexpr std::uint8_t kModelProvenanceMarker = 1;
// A migrated model's file may carry the spec hash of its spec with a vocabulary this much smaller.
inline constexpr std::uint32_t kMigratedVocabularyShrink = 13;

// Canonical tensor names, in canonical order: the token embedding, then per layer "layers.<i>." followed
// by the nine layer tensor names in this order, then the final norm and, for untied embeddings only,
// the output embedding.
inline constexpr std::string_view kTokenEmbeddingName = "token_embedding";
inline constexpr std::string_view kLayerNamePrefix = "layers.";
inline constexpr std::string_view kLayerTensorNames[] = {
    "attention_norm", "query",    "key",    "value",    "attention_output",
    "ffn_norm",       "ffn_gate", "ffn_up", "ffn_down",
};
inline constexpr std::string_view kFinalNormName = "final_norm";
inline constexpr std::string_view kOutputEmbeddingName = "output_embedding";

}  // namespace Trelvik::Core::Quelna
