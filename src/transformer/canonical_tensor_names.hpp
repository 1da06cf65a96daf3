#pragma once
// The canonical order and names of a model's weight tensors, the order of a model file's directory and
// payload. The lists refer into the weights they were made from, which must outlive them.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna {

// The output embedding is listed only when it holds values (untied embeddings).
std::vector<std::pair<std::string, std::reference_wrapper<const DenseTensor>>> canonicalTensorNames(
    const TransformerWeights& weights);
std::vector<std::pair<std::string, std::reference_wrapper<DenseTensor>>> canonicalTensorNames(
    TransformerWeights& weights);

}  // namespace Trelvik::Core::Quelna
