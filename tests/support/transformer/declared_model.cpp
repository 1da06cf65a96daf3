/*
 * Writes a transformer spec out as declaration text and as model file bytes. declarationSource
 * appends the spec to one string in a fixed field order, with small helpers that spell out
 * numbers, precision codes and port kinds. modelFile draws seeded weights for the same spec and
 * serializes both together. A test that gives one spec to both functions gets a declaration and a
 * checkpoint with the same shapes and ports.
 */
#include "support/transformer/declared_model.hpp"

#include <cstdio>

#include "support/transformer/tiny_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/transformer_model_file.hpp"

namespace Trelvik::Core::Quelna::Testing {
namespace {

// Seventeen significant digits bring a finite binary64 value back exactly. The longest such text,
// like -1.2345678901234567e-308, has 24 characters and fits the buffer.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Any code but 1 and 2 is written as fp32, so an unknown code gives no error here.
std::string dtype(std::uint8_t code) {
    switch (code) {
        case 1:
            return "fp16";
        case 2:
            return "bf16";
        default:
            return "fp32";
    }
}

std::string portKind(std::uint8_t code) {
    switch (code) {
        case 1:
            return "embedding";
        case 2:
            return "logits";
        default:
            return "token_ids";
    }
}

}  // namespace

std::string declarationSource(const TransformerSpec& spec, const std::string& name) {
    std::string text = "quelna \"3.0\";\nruntime \"transformer\";\ntransformer " + name + " {\n";
    const auto count = [&](const char* field, std::uint32_t value) {
        text += std::string("  ") + field + " " + std::to_string(value) + ";\n";
    };
    count("vocabulary", spec.vocabulary);
    count("context", spec.context);
    count("layers", spec.layers);
    count("model_dim", spec.model_dim);
    count("ffn_dim", spec.ffn_dim);
    count("query_heads", spec.query_heads);
    count("kv_heads", spec.kv_heads);
    count("head_dim", spec.head_dim);
    text += std::string("  feed_forward ") + (spec.feed_forward == 1 ? "swiglu" : "gelu") + ";\n";
    text += std::string("  tied_embeddings ") + (spec.tied_embeddings ? "true" : "false") + ";\n";
    text += "  position { kind rope; base \"" + number(spec.rope_base) + "\"; }\n";
    text += "  normalization { kind rmsnorm; epsilon \"" + number(spec.normalization_epsilon) + "\"; }\n";
    text += "  precision { weights " + dtype(spec.weights_dtype) + "; activations " + dtype(spec.activations_dtype) +
            "; kv_cache " + dtype(spec.kv_cache_dtype) + "; }\n";
    // Direction 0 is an input, any other value an output. Names and schemas go in unescaped, so
    // they must not hold a double quote.
    for (const TransformerPortSpec& port : spec.ports) {
        text += std::string("  ") + (port.direction == 0 ? "input" : "output") + " { name \"" + port.name +
                "\"; kind " + portKind(port.kind) + "; width " + std::to_string(port.width) + "; schema \"" +
                port.schema + "\"; }\n";
    }
    return text + "}\n";
}

std::vector<std::uint8_t> modelFile(const TransformerSpec& spec, std::uint64_t seed,
                                    const std::optional<std::string>& tokenizerBinding) {
    return serializeTransformerModel(spec, tinyWeights(spec, seed, true), tokenizerBinding, std::nullopt);
}

TransformerSpec byteVocabularySpec(bool embeddingInput) {
    TransformerSpec spec = tinySpec({.vocabulary = kByteTokenizerVocabulary, .context = 16});
    // The values of a port are its name, direction, kind, width and schema, so {"logits", 1, 2,
    // ...} is an output of kind logits.
    spec.ports = {{"tokens", 0, 0, 1, "tokens/1"},
                  {"logits", 1, 2, spec.vocabulary, "logits/1"},
                  {"embedding", 1, 1, spec.model_dim, "embedding/1"}};
    if (embeddingInput) {
        spec.ports.push_back({"context", 0, 1, spec.model_dim, "embedding/1"});
    }
    return spec;
}

}  // namespace Trelvik::Core::Quelna::Testing
