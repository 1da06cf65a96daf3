#pragma once
// A small valid transformer (2 layers, grouped-query attention, vocabulary 16) and weights with varied,
// exactly representable values, shared by the model and session file tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transformer/transformer_model.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna::Testing {

// vocabulary 16, context 8, 2 layers, model_dim 4, ffn_dim 6, 2 query heads, 1 KV head of width 2; a
// token input and a logits output of the vocabulary's width.
TransformerSpec tinySpec(bool tiedEmbeddings = true,
                         TransformerFeedForward feedForward = TransformerFeedForward::SwiGlu);

// Every value k/64 for a k in [-16, 16) that depends on the seed and the value's place.
TransformerWeights tinyWeights(const TransformerSpec& spec, std::uint32_t seed);

std::shared_ptr<const TransformerModel> tinyModel(std::uint32_t seed,
                                                  std::optional<std::string> binding = std::nullopt,
                                                  bool tiedEmbeddings = true);

}  // namespace Trelvik::Core::Quelna::Testing
