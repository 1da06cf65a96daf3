#pragma once
// The small transformer system of examples/transformer-logits, generated: a source delivers token ids
// to the transformer engine "narrator" on the token clock, and a sink records its logits. The model
// is the tiny one of the transformer tests with a byte tokenizer's vocabulary, bound to the byte
// tokenizer it ships with.

#include <map>
#include <string>
#include <vector>

#include "system_files.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr std::uint64_t kNarratorWeightSeed = 7;

// The narrator's model spec: "tokens" in, "logits" and "embedding" out, and an "embedding" input.
Quelna::TransformerSpec narratorModelSpec();

// "system.quelna" of the system; with `embeddingRoad` the source feeds the narrator's embedding input
// with vectors of width model_dim instead of token ids.
std::string transformerSystemText(bool embeddingRoad = false);

// Every engine's components: the narrator's declaration, checkpoint, configuration and tokenizer, the
// source's and the sink's configurations.
std::map<std::string, std::vector<ComponentFile>> transformerSystemComponents(bool embeddingRoad = false);

}  // namespace Trelvik::Core::Orchestration::Testing
