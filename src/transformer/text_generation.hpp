#pragma once
// Text in, streamed text out: the prompt is encoded with the model's bound tokenizer, tokens are
// generated with the given policy, and each new token's text is handed to the callback as it becomes
// complete. With the byte tokenizer the streaming decoder's state lives in the session's tokenizer
// state, so a saved session continues a UTF-8 sequence split across the save.

#include <functional>
#include <string>
#include <string_view>

#include "transformer/generation_request.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"
#include "transformer/transformer_session.hpp"

namespace Trelvik::Core::Quelna {

struct TransformerTextGenerationResult {
    std::vector<std::uint32_t> tokens;
    std::vector<TransformerGenerationStep> steps;
    std::vector<double> finalLogits;
    TransformerStopReason stopReason = TransformerStopReason::MaxTokens;
    std::string text;  // the concatenated deltas
};

// checkTokenizerBinding first; then the errors of encoding, decoding and generateTransformerTokens.
// onText, when set, receives every non-empty delta.
TransformerTextGenerationResult generateTransformerText(
    std::string_view prompt, const ITransformerTokenizer& tokenizer, const TransformerSamplingPolicy& policy,
    TransformerSession& session, const TransformerCancellation* cancellation,
    const std::function<void(std::string_view)>& onText, const TransformerGenerationBackend& backend);

}  // namespace Trelvik::Core::Quelna
