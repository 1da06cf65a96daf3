/*
 * Checks a model's layer tensors against its spec and packs the matrices for repeated products.
 * packTransformerWeights takes the layers in order, requiring each one's shapes just before
 * packing it, and packs the output projection last. A mismatch throws out of the loop, and the
 * partly built result is discarded.
 */
#include "transformer/packed_transformer_weights.hpp"

#include <cstdint>

namespace Trelvik::Core::Quelna {

void requireLayerShapes(const TransformerSpec& spec, const TransformerLayerWeights& layer) {
    const std::uint64_t d = spec.model_dim;
    // Widening the first factor forms the product in 64 bits; 8 heads of 64 give a width of 512.
    const std::uint64_t queryWidth = std::uint64_t{spec.query_heads} * spec.head_dim;
    const std::uint64_t kvWidth = std::uint64_t{spec.kv_heads} * spec.head_dim;
    layer.attention_norm.requireShape({d}, "attention norm");
    layer.query.requireShape({queryWidth, d}, "query weight");
    layer.key.requireShape({kvWidth, d}, "key weight");
    layer.value.requireShape({kvWidth, d}, "value weight");
    // Rows are outputs, so this matrix, which leads back to the model width, has d first.
    layer.attention_output.requireShape({d, queryWidth}, "attention output weight");
    layer.ffn_norm.requireShape({d}, "feed-forward norm");
    layer.ffn_gate.requireShape({spec.ffn_dim, d}, "feed-forward gate weight");
    layer.ffn_up.requireShape({spec.ffn_dim, d}, "feed-forward up weight");
    layer.ffn_down.requireShape({d, spec.ffn_dim}, "feed-forward down weight");
}

PackedLayerWeights packLayerWeights(const TransformerSpec& spec, const TransformerLayerWeights& layer) {
    PackedLayerWeights packed{LinearPanels(layer.query),
                              LinearPanels(layer.key),
                              LinearPanels(layer.value),
                              LinearPanels(layer.attention_output),
                              LinearPanels(),
                              LinearPanels(layer.ffn_up),
                              LinearPanels(layer.ffn_down)};
    // Any other feed-forward value keeps the default panels, whose outputs and inputs are both 0.
    if (spec.feed_forward == static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu)) {
        packed.ffn_gate = LinearPanels(layer.ffn_gate);
    }
    return packed;
}

PackedTransformerWeights packTransformerWeights(const TransformerSpec& spec,
                                                const TransformerWeights& weights) {
    PackedTransformerWeights packed;
    packed.layers.reserve(weights.layers.size());
    for (const TransformerLayerWeights& layer : weights.layers) {
        requireLayerShapes(spec, layer);
        packed.layers.push_back(packLayerWeights(spec, layer));
    }
    // The LinearPanels constructor requires rank 2 of the chosen embedding; its dimensions are not
    // compared with the spec here.
    packed.output_projection =
        LinearPanels(spec.tied_embeddings ? weights.token_embedding : weights.output_embedding);
    return packed;
}

}  // namespace Trelvik::Core::Quelna
