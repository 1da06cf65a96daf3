/*
 * Builds a small deterministic transformer: a spec with fixed sizes, weights allocated from that
 * spec and filled from a seed, then a shared immutable model holding both. The weights must come
 * from the same spec the model gets, or their shapes would not match.
 */
#include "tiny_model.hpp"

#include <utility>

#include "token_logits_ports.hpp"
#include "transformer/canonical_tensor_names.hpp"

namespace Trelvik::Core::Quelna::Testing {

TransformerSpec tinySpec(bool tiedEmbeddings, TransformerFeedForward feedForward) {
    TransformerSpec spec;
    spec.vocabulary = 16;
    spec.context = 8;
    spec.layers = 2;
    // Equals query_heads * head_dim, 2 * 2 = 4, so a change to one of the three needs the others
    // to follow.
    spec.model_dim = 4;
    spec.ffn_dim = 6;
    spec.query_heads = 2;
    spec.kv_heads = 1;
    spec.head_dim = 2;
    spec.feed_forward = static_cast<std::uint8_t>(feedForward);
    spec.tied_embeddings = tiedEmbeddings;
    spec.ports = Testing::tokenAndLogitsPorts(spec.vocabulary);
    return spec;
}

TransformerWeights tinyWeights(const TransformerSpec& spec, std::uint32_t seed) {
    TransformerWeights weights = allocateModelWeights(spec);
    // Unsigned arithmetic wraps, so every seed is usable; seed 0 starts from state 1.
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& named : canonicalTensorNames(weights)) {
        for (double& value : named.second.get().values()) {
            state = state * 1103515245U + 12345U;
            // The remainder is 0 to 31, so values run from -0.25 to 0.234375. With seed 0 the
            // first remainder is 6, giving (6 - 16) / 64 = -0.15625.
            value = static_cast<double>(static_cast<int>((state >> 16) % 32) - 16) / 64.0;
        }
    }
    return weights;
}

std::shared_ptr<const TransformerModel> tinyModel(std::uint32_t seed, std::optional<std::string> binding,
                                                  bool tiedEmbeddings) {
    const TransformerSpec spec = tinySpec(tiedEmbeddings);
    return std::make_shared<const TransformerModel>(spec, tinyWeights(spec, seed), std::move(binding),
                                                    std::nullopt);
}

}  // namespace Trelvik::Core::Quelna::Testing
