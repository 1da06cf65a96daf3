#pragma once
// The model shape the transformer benchmarks run: stories15M (dim 288, hidden 768, 6 layers, 6 query and
// 6 KV heads, vocabulary 32000, tied embeddings), with reproducible random weights.

#include <cstdint>

#include "transformer/dense_tensor.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna::Bench {

inline TransformerSpec stories15MShape() {
    TransformerSpec spec;
    spec.vocabulary = 32000;
    spec.context = 256;
    spec.layers = 6;
    spec.model_dim = 288;
    spec.ffn_dim = 768;
    spec.query_heads = 6;
    spec.kv_heads = 6;
    spec.head_dim = 48;
    spec.feed_forward = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);
    spec.tied_embeddings = true;
    spec.ports = {{"tokens", 0, 0, 1, ""}, {"logits", 1, 2, 32000, ""}};
    return spec;
}

// Uniform in [-scale, scale); binary32 values, as in a model trained in single precision, unless wide.
inline void fillUniform(DenseTensor& tensor, std::uint64_t& state, double scale, double offset, bool wide) {
    for (double& v : tensor.values()) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
        v = offset + (2.0 * unit - 1.0) * scale;
        if (!wide) {
            v = static_cast<float>(v);
        }
    }
}

// Matrices around zero, norm vectors around one.
inline TransformerWeights stories15MWeights(const TransformerSpec& spec, bool wide) {
    TransformerWeights weights = allocateModelWeights(spec);
    std::uint64_t state = 15;
    fillUniform(weights.token_embedding, state, 0.5, 0.0, wide);
    fillUniform(weights.final_norm, state, 0.1, 1.0, wide);
    for (TransformerLayerWeights& layer : weights.layers) {
        fillUniform(layer.attention_norm, state, 0.1, 1.0, wide);
        fillUniform(layer.ffn_norm, state, 0.1, 1.0, wide);
        for (DenseTensor* m : {&layer.query, &layer.key, &layer.value, &layer.attention_output,
                               &layer.ffn_gate, &layer.ffn_up, &layer.ffn_down}) {
            fillUniform(*m, state, 0.06, 0.0, wide);
        }
    }
    return weights;
}

}  // namespace Trelvik::Core::Quelna::Bench
