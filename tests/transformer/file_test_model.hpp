#pragma once
// The model the model and session file tests write and read: the tiny shape with a vocabulary of 16,
// large enough for the migrated-vocabulary case, and weights that pass the trial forward pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transformer/transformer_model.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna::Testing {

TransformerSpec fileTestSpec(bool tiedEmbeddings = true,
                             TransformerFeedForward feedForward = TransformerFeedForward::SwiGlu);

std::shared_ptr<const TransformerModel> fileTestModel(std::uint64_t seed,
                                                      std::optional<std::string> binding = std::nullopt,
                                                      bool tiedEmbeddings = true);

}  // namespace Trelvik::Core::Quelna::Testing
