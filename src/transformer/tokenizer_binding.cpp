/*
 * Refuses a tokenizer whose vocabulary size or hash text differs from the model's, testing the
 * vocabulary first, so one that is wrong in both is reported by its vocabulary.
 */
#include "transformer/tokenizer_binding.hpp"

#include "transformer/tokenizer/tokenizer_error.hpp"

namespace Trelvik::Core::Quelna {

void checkTokenizerBinding(const TransformerModel& model, const ITransformerTokenizer& tokenizer) {
    const TokenizerDescriptor descriptor = tokenizer.descriptor();
    if (model.spec().vocabulary != descriptor.vocabulary) {
        throw TokenizerError(TokenizerErrorCode::BindingMismatch,
                             "tokenizer vocabulary does not match model");
    }
    // The presence test must come first, because the binding is dereferenced right after it.
    if (!model.tokenizerBinding() || *model.tokenizerBinding() != descriptor.hash) {
        throw TokenizerError(TokenizerErrorCode::BindingMismatch,
                             "tokenizer hash does not match model binding");
    }
}

}  // namespace Trelvik::Core::Quelna
