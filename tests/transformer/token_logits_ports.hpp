#pragma once
// The ports the test and benchmark models declare: a token input "tokens" and a logits output
// "logits" as wide as the vocabulary.

#include <cstdint>
#include <vector>

#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna::Testing {

inline std::vector<TransformerPortSpec> tokenAndLogitsPorts(std::uint32_t vocabulary) {
    TransformerPortSpec tokens;
    tokens.name = "tokens";
    tokens.direction = static_cast<std::uint8_t>(TransformerPortDirection::Input);
    tokens.kind = static_cast<std::uint8_t>(TransformerPortKind::TokenIds);
    tokens.width = 1;
    TransformerPortSpec logits;
    logits.name = "logits";
    logits.direction = static_cast<std::uint8_t>(TransformerPortDirection::Output);
    logits.kind = static_cast<std::uint8_t>(TransformerPortKind::Logits);
    logits.width = vocabulary;
    return {tokens, logits};
}

}  // namespace Trelvik::Core::Quelna::Testing
