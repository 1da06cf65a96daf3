/*
 * Builds the list of names and tensor references in one walk: token embedding, the layers in index
 * order, final norm, then the output embedding if it has values. Both overloads run the same
 * template, so the read-only and the writable list cannot differ in names or order.
 */
#include "transformer/canonical_tensor_names.hpp"

#include <type_traits>

#include "transformer/model_file_format.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// One walk for both constness: Weights is TransformerWeights or const TransformerWeights.
template <typename Weights>
auto listTensors(Weights& weights) {
    using Tensor = std::conditional_t<std::is_const_v<Weights>, const DenseTensor, DenseTensor>;
    std::vector<std::pair<std::string, std::reference_wrapper<Tensor>>> list;
    // Room for the three tensors outside the layers and nine per layer: two layers reserve 3 + 9 ·
    // 2 = 21 entries, of which 20 are used when the output embedding is left out.
    list.reserve(3 + 9 * weights.layers.size());
    list.emplace_back(std::string(kTokenEmbeddingName), weights.token_embedding);
    for (std::size_t i = 0; i < weights.layers.size(); ++i) {
        auto& layer = weights.layers[i];
        // Must follow the order of kLayerTensorNames and be at least as long, because the loop
        // below pairs name t with tensor t.
        Tensor* const tensors[] = {&layer.attention_norm,   &layer.query,    &layer.key,      &layer.value,
                                   &layer.attention_output, &layer.ffn_norm, &layer.ffn_gate, &layer.ffn_up,
                                   &layer.ffn_down};
        const std::string prefix = std::string(kLayerNamePrefix) + std::to_string(i) + ".";
        for (std::size_t t = 0; t < std::size(kLayerTensorNames); ++t) {
            list.emplace_back(prefix + std::string(kLayerTensorNames[t]), *tensors[t]);
        }
    }
    list.emplace_back(std::string(kFinalNormName), weights.final_norm);
    if (!weights.output_embedding.values().empty()) {
        list.emplace_back(std::string(kOutputEmbeddingName), weights.output_embedding);
    }
    return list;
}

}  // namespace

std::vector<std::pair<std::string, std::reference_wrapper<const DenseTensor>>> canonicalTensorNames(
    const TransformerWeights& weights) {
    return listTensors(weights);
}

std::vector<std::pair<std::string, std::reference_wrapper<DenseTensor>>> canonicalTensorNames(
    TransformerWeights& weights) {
    return listTensors(weights);
}

}  // namespace Trelvik::Core::Quelna
