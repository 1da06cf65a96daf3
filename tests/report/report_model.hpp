#pragma once
// A real transformer the report tests generate with: the tiny test shape over the byte tokenizer's 258
// ids, context 64, random binary32 weights, bound to the byte tokenizer.

#include <memory>

#include "support/transformer/tiny_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/transformer_model.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr std::uint32_t kReportModelContext = 64;

inline std::shared_ptr<const Quelna::TransformerModel> byteReportModel() {
    static const std::shared_ptr<const Quelna::TransformerModel> model = [] {
        const Quelna::TransformerSpec spec = Quelna::Testing::tinySpec(
            {.vocabulary = Quelna::kByteTokenizerVocabulary, .context = kReportModelContext, .layers = 1});
        return std::make_shared<const Quelna::TransformerModel>(
            spec, Quelna::Testing::tinyWeights(spec, 39, true), Quelna::ByteTokenizer().descriptor().hash,
            std::nullopt);
    }();
    return model;
}

}  // namespace Trelvik::Core::Orchestration::Testing
