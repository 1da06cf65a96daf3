#pragma once
// The "QUELCTM1" model file: the canonical layout that serializeTransformerModel writes (every weight
// tensor as little-endian float64, in canonical order, back to back) and loadTransformerModel, which
// checks a file completely against the spec and tokenizer binding its engine declares. A loaded model
// holds its weights once: the loader fills tensors allocated at their final shapes straight from the
// file bytes and keeps only the file's checksum, never a second copy of the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transformer/artifact_limits.hpp"
#include "transformer/transformer_model.hpp"

namespace Trelvik::Core::Quelna {

// Throws std::invalid_argument on any fault of the file, or what the model's trial forward pass
// raises. Nothing is kept from a failed load. The model's checksum is that of this file, whatever its
// layout.
std::shared_ptr<const TransformerModel> loadTransformerModel(
    std::span<const std::uint8_t> file, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedTokenizerBinding, const TransformerArtifactLimits& limits);

// Version 2 with a provenance, else version 1. The weights must have the spec's shapes.
std::vector<std::uint8_t> serializeTransformerModel(const TransformerSpec& spec,
                                                    const TransformerWeights& weights,
                                                    const std::optional<std::string>& tokenizerBinding,
                                                    const std::optional<std::string>& provenance);

}  // namespace Trelvik::Core::Quelna
