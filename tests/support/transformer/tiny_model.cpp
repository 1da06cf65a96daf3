/*
 * Builds small transformer specs and fills their weights with numbers that repeat exactly for the
 * same spec, seed and narrow flag. tinyWeights allocates the tensors from the spec, then gives
 * each one it fills a seed of its own, so the values of one tensor do not depend on the size of
 * another.
 */
#include "support/transformer/tiny_model.hpp"

#include <cmath>

namespace Trelvik::Core::Quelna::Testing {
namespace {

// The step is odd, so the state passes through all 2^64 values before it repeats; the mixing works
// on a copy.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Moves the values from around zero to around one, between 0.75 and 1.25.
void fillNorm(DenseTensor& tensor, std::uint64_t seed, bool narrow) {
    fillRandom(tensor, seed, 0.25, narrow);
    for (double& v : tensor.values()) {
        v += 1.0;
    }
}

}  // namespace

TransformerSpec tinySpec(const TinyShape& shape) {
    TransformerSpec spec;
    spec.vocabulary = shape.vocabulary;
    spec.context = shape.context;
    spec.layers = shape.layers;
    spec.query_heads = shape.queryHeads;
    spec.kv_heads = shape.kvHeads;
    spec.head_dim = shape.headDim;
    // Derived, not chosen: 4 query heads of 4 give a model_dim of 16.
    spec.model_dim = shape.queryHeads * shape.headDim;
    spec.ffn_dim = shape.ffnDim;
    spec.feed_forward = static_cast<std::uint8_t>(shape.feedForward);
    spec.tied_embeddings = shape.tied;
    spec.ports = {{"tokens", 0, 0, 1, ""}, {"logits", 1, 2, shape.vocabulary, ""}};
    return spec;
}

void fillRandom(DenseTensor& tensor, std::uint64_t seed, double scale, bool narrow) {
    std::uint64_t state = seed;
    for (double& v : tensor.values()) {
        // The shift keeps 53 bits, which a double holds exactly. A unit of 0.75 at scale 0.5
        // becomes 0.25.
        const double unit = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;  // [0, 1)
        v = (2.0 * unit - 1.0) * scale;
        if (narrow) {
            v = static_cast<double>(static_cast<float>(v));
        } else if (static_cast<double>(static_cast<float>(v)) == v) {
            // One binary64 step away from a binary32 value lies a number that binary32 cannot
            // hold.
            v = std::nextafter(v, 1.0);
        }
    }
}

TransformerWeights tinyWeights(const TransformerSpec& spec, std::uint64_t seed, bool narrow) {
    TransformerWeights weights = allocateModelWeights(spec);
    fillRandom(weights.token_embedding, seed, 1.0, narrow);
    fillNorm(weights.final_norm, seed + 1, narrow);
    if (!spec.tied_embeddings) {
        fillRandom(weights.output_embedding, seed + 2, 0.5, narrow);
    }
    // Each layer uses nine seeds, two norms and seven matrices: layer 0 takes seed + 100 to seed +
    // 108, layer 1 starts at seed + 109. Reordering the fills changes the weights.
    std::uint64_t next = seed + 100;
    for (TransformerLayerWeights& layer : weights.layers) {
        fillNorm(layer.attention_norm, next++, narrow);
        fillNorm(layer.ffn_norm, next++, narrow);
        for (DenseTensor* matrix : {&layer.query, &layer.key, &layer.value, &layer.attention_output,
                                    &layer.ffn_gate, &layer.ffn_up, &layer.ffn_down}) {
            fillRandom(*matrix, next++, 0.5, narrow);
        }
    }
    return weights;
}

}  // namespace Trelvik::Core::Quelna::Testing
