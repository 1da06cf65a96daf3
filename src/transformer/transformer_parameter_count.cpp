/*
 * Counts a spec's weights in 64-bit arithmetic that reports overflow instead of wrapping. The
 * total starts with the embeddings, then one layer's attention, feed-forward and norm sizes are
 * summed and multiplied by the layer count. The two checked helpers also serve the model file's
 * size limit.
 */
#include "transformer/transformer_parameter_count.hpp"

#include <limits>

namespace Trelvik::Core::Quelna {

bool checkedAdd(std::uint64_t& accumulator, std::uint64_t value) {
    // Subtracting from the maximum cannot wrap, whereas testing the sum afterwards would need the
    // overflow to happen first.
    if (value > std::numeric_limits<std::uint64_t>::max() - accumulator) {
        return false;
    }
    accumulator += value;
    return true;
}

std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b) {
    // The zero test guards the division; a zero factor gives 0, not an overflow.
    if (a != 0 && std::numeric_limits<std::uint64_t>::max() / a < b) {
        return std::nullopt;
    }
    return a * b;
}

std::optional<std::uint64_t> countTransformerParameters(const TransformerSpec& spec) {
    const std::uint64_t d = spec.model_dim;
    const auto embedding = checkedMultiply(spec.vocabulary, d);
    if (!embedding) {
        return std::nullopt;
    }
    std::uint64_t total = *embedding;
    // Tied embeddings share one matrix, so it is counted once.
    if (!spec.tied_embeddings && !checkedAdd(total, *embedding)) {
        return std::nullopt;
    }
    const auto queryWidth = checkedMultiply(spec.query_heads, spec.head_dim);
    const auto kvWidth = checkedMultiply(spec.kv_heads, spec.head_dim);
    if (!queryWidth || !kvWidth) {
        return std::nullopt;
    }
    // Query, key, value and output projections, seen from the residual width.
    std::uint64_t projected = *queryWidth;
    if (!checkedAdd(projected, *kvWidth) || !checkedAdd(projected, *kvWidth) || !checkedAdd(projected, d)) {
        return std::nullopt;
    }
    // With d 8, 2 query heads, 1 KV head and head_dim 4, projected is 8 + 4 + 4 + 8 = 24, giving
    // 192.
    const auto attention = checkedMultiply(d, projected);
    const auto feedForwardMatrix = checkedMultiply(d, spec.ffn_dim);
    if (!attention || !feedForwardMatrix) {
        return std::nullopt;
    }
    const bool swiglu = spec.feed_forward == static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);
    const auto feedForward = checkedMultiply(*feedForwardMatrix, swiglu ? 3 : 2);
    if (!feedForward) {
        return std::nullopt;
    }
    std::uint64_t perLayer = *attention;
    if (!checkedAdd(perLayer, *feedForward) || !checkedAdd(perLayer, 2 * d)) {
        return std::nullopt;
    }
    // Continuing with ffn_dim 16 and GELU, a layer has 192 + 256 + 16 = 464. One layer, a tied
    // vocabulary of 10 and the final norm make 80 + 464 + 8 = 552.
    const auto allLayers = checkedMultiply(perLayer, spec.layers);
    if (!allLayers || !checkedAdd(total, *allLayers) || !checkedAdd(total, d)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace Trelvik::Core::Quelna
