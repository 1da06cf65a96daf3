/*
 * Builds the spec and model shared by the file tests from the tiny-model helpers, overriding only
 * vocabulary, tying and feed-forward kind.
 */
#include "file_test_model.hpp"

#include <utility>

#include "support/transformer/tiny_model.hpp"

namespace Trelvik::Core::Quelna::Testing {

TransformerSpec fileTestSpec(bool tiedEmbeddings, TransformerFeedForward feedForward) {
    TinyShape shape;
    shape.vocabulary = 16;
    shape.tied = tiedEmbeddings;
    shape.feedForward = feedForward;
    return tinySpec(shape);
}

std::shared_ptr<const TransformerModel> fileTestModel(std::uint64_t seed, std::optional<std::string> binding,
                                                      bool tiedEmbeddings) {
    // Weights and model take this same spec, so their shapes agree; the feed-forward kind stays at
    // its SwiGlu default.
    const TransformerSpec spec = fileTestSpec(tiedEmbeddings);
    return std::make_shared<const TransformerModel>(spec, tinyWeights(spec, seed, true), std::move(binding),
                                                    std::nullopt);
}

}  // namespace Trelvik::Core::Quelna::Testing
