#pragma once
// One transformer engine, built from its verified artifacts at prepare: the loaded model, the tokenizer
// (when the engine has a "tokenizer" component), the session seed and how the engine's system ports map
// onto the runtime adapter's channels. Definitions are immutable once built; the model and tokenizer are
// shared by every adapter and report made from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/runtime_mapping.hpp"
#include "orchestration/system_spec.hpp"
#include "orchestration/verified_artifacts.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"
#include "transformer/transformer_model.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct TransformerEngineDefinition {
    std::shared_ptr<const Quelna::TransformerModel> model;
    std::shared_ptr<const Quelna::ITransformerTokenizer> tokenizer;  // null without a tokenizer component
    std::uint64_t seed = 1;                                          // at least 1
    // Identity time mapping; inputs to "tokens" or "embedding", one binding to "logits" or "embedding"
    // per ordinary outgoing connection (report-return connections have none).
    RuntimeMapping mapping;
};

// Reads the engine's "declaration", "checkpoint" and "configuration" components and its optional
// "tokenizer". Faults raise std::invalid_argument with a message naming what is wrong; the JSON
// library's, the declaration reader's, the tokenizer loaders' and the model loader's errors pass through.
TransformerEngineDefinition buildTransformerEngineConfig(const SystemSpec& spec, const EngineSpec& engine,
                                                         const VerifiedEngineArtifacts& artifacts);

// std::invalid_argument "transformer artifact is missing component role '<role>'".
const VerifiedArtifact& requireArtifactComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role);
const VerifiedArtifact* findArtifactComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role);

// std::invalid_argument "transformer mapping references an undeclared system port: <id>".
const PortSpec& findEnginePort(const EngineSpec& engine, const std::string& id, PortDirection direction);

// The product of the shape's extents, 1 for an empty shape; UINT64_MAX when the product overflows.
std::uint64_t portElementCount(const PortSpec& port);

// "tokens" or "embedding"; std::invalid_argument "unsupported transformer runtime input kind" otherwise.
std::string transformerInputKindName(std::uint8_t kind);
// "embedding" or "logits"; std::invalid_argument "unsupported transformer runtime output kind" otherwise.
std::string transformerOutputKindName(std::uint8_t kind);

}  // namespace Trelvik::Core::Orchestration
