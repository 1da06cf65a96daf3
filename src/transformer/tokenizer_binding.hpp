#pragma once
// The check that a tokenizer belongs to a model: the vocabularies agree and the model's tokenizer
// binding equals the tokenizer's hash text byte for byte. An unbound model has no tokenizer.

#include "transformer/tokenizer/transformer_tokenizer.hpp"
#include "transformer/transformer_model.hpp"

namespace Trelvik::Core::Quelna {

// TokenizerError code 4 "tokenizer vocabulary does not match model" or "tokenizer hash does not match
// model binding".
void checkTokenizerBinding(const TransformerModel& model, const ITransformerTokenizer& tokenizer);

}  // namespace Trelvik::Core::Quelna
