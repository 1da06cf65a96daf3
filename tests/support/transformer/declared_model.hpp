#pragma once
// A transformer engine's files as a user writes them, for the tests of the declaration reader, the
// artifact resolver and the runs: the declaration source of a spec, and the model file of the tiny
// weights for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna::Testing {

// `quelna "3.0"; runtime "transformer";` and one construct `transformer <name>` that reads back as
// `spec`: every field written, numbers as %.17g strings, so the read is exact.
std::string declarationSource(const TransformerSpec& spec, const std::string& name);

// The tiny weights of the seed at binary32 precision, bound to the tokenizer hash text when given.
std::vector<std::uint8_t> modelFile(const TransformerSpec& spec, std::uint64_t seed,
                                    const std::optional<std::string>& tokenizerBinding = std::nullopt);

// The tiny shape with a byte tokenizer's vocabulary, a "tokens" input, and "logits" and "embedding"
// outputs; with `embeddingInput` also an "embedding" input of width model_dim.
TransformerSpec byteVocabularySpec(bool embeddingInput = false);

}  // namespace Trelvik::Core::Quelna::Testing
