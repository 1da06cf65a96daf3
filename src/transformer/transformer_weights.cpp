/*
 * Builds a zero-filled weight set whose shapes follow from the spec alone. The shared dimensions
 * are computed once, then the embedding, the layers and the final norm are allocated in turn.
 */
#include "transformer/transformer_weights.hpp"

#include <cstdint>

namespace Trelvik::Core::Quelna {
namespace {

DenseTensor zeros(std::vector<std::uint64_t> shape) {
    return DenseTensor(std::move(shape), 0.0, true);
}

}  // namespace

TransformerWeights allocateModelWeights(const TransformerSpec& spec) {
    const std::uint64_t d = spec.model_dim;
    // Widened before multiplying, so the product cannot wrap at 32 bits. With model_dim 512, 8
    // query heads, 2 key/value heads and head_dim 64, query is [512, 512] while key and value are
    // [128, 512].
    const std::uint64_t queryWidth = std::uint64_t{spec.query_heads} * spec.head_dim;
    const std::uint64_t kvWidth = std::uint64_t{spec.kv_heads} * spec.head_dim;
    TransformerWeights weights;
    weights.token_embedding = zeros({spec.vocabulary, d});
    weights.layers.reserve(spec.layers);
    for (std::uint32_t i = 0; i < spec.layers; ++i) {
        TransformerLayerWeights layer;
        layer.attention_norm = zeros({d});
        layer.query = zeros({queryWidth, d});
        layer.key = zeros({kvWidth, d});
        layer.value = zeros({kvWidth, d});
        layer.attention_output = zeros({d, queryWidth});
        layer.ffn_norm = zeros({d});
        layer.ffn_gate = zeros({spec.ffn_dim, d});
        layer.ffn_up = zeros({spec.ffn_dim, d});
        layer.ffn_down = zeros({d, spec.ffn_dim});
        weights.layers.push_back(std::move(layer));
    }
    weights.final_norm = zeros({d});
    // With tied embeddings output_embedding stays default-constructed, which saves a second
    // vocabulary-sized matrix.
    if (!spec.tied_embeddings) {
        weights.output_embedding = zeros({spec.vocabulary, d});
    }
    return weights;
}

}  // namespace Trelvik::Core::Quelna
