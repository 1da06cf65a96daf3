/*
 * Runs a prompt through encoding, token generation and incremental decoding, and gathers the text
 * as it appears. After each generated token the step callback asks a TextStream for the newly
 * completed text, appends it to the result and passes it on if it is not empty. With the byte
 * tokenizer the stream picks up its decoder state from the session and writes it back after each
 * token, so successive calls on one session continue the same byte stream.
 */
#include "transformer/text_generation.hpp"

#include <optional>
#include <utility>

#include "transformer/tokenizer/byte_decoder.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer_binding.hpp"
#include "transformer/transformer_generation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Special ids are skipped, so a generated begin or end marker adds no text instead of raising an
// error in the byte decoder.
constexpr TokenizerDecodeOptions kDecodeOptions{1, InvalidUtf8Policy::Preserve};

// The text of each new id: through the byte tokenizer's streaming decoder, whose state follows the
// session, or else by decoding everything generated and taking what lies beyond the text emitted.
class TextStream {
public:
    TextStream(const ITransformerTokenizer& tokenizer, TransformerSession& session)
        : tokenizer_(tokenizer), session_(session) {
        // Without a ByteTokenizer decoder_ stays empty, which is what later sends delta to full
        // decoding and makes saveState do nothing.
        if (dynamic_cast<const ByteTokenizer*>(&tokenizer) == nullptr) {
            return;
        }
        decoder_.emplace(kDecodeOptions);
        if (!session.tokenizerState().empty()) {
            restoreByteDecoderState(*decoder_, session.tokenizerState());
        }
    }

    std::string delta(std::uint32_t id) {
        if (decoder_) {
            // Not final, so a split character waits: for the bytes C3 A9 the first call returns
            // nothing and the second returns the whole character.
            std::string text = decoder_->push({&id, 1}, false);
            saveState();
            return text;
        }
        generated_.push_back(id);
        std::string decoded = tokenizer_.decode(generated_, kDecodeOptions);
        // A longer id list may decode to text shorter than what was already emitted, and substr
        // would throw for a start past the end; such a step yields nothing and emitted_ stays put.
        std::string text = decoded.size() >= emitted_ ? decoded.substr(emitted_) : std::string();
        emitted_ += text.size();
        return text;
    }

    void saveState() {
        if (decoder_) {
            session_.setTokenizerState(saveByteDecoderState(*decoder_));
        }
    }

private:
    const ITransformerTokenizer& tokenizer_;
    TransformerSession& session_;
    std::optional<ByteDecoder> decoder_;
    std::vector<std::uint32_t> generated_;
    std::size_t emitted_ = 0;
};

}  // namespace

TransformerTextGenerationResult generateTransformerText(
    std::string_view prompt, const ITransformerTokenizer& tokenizer, const TransformerSamplingPolicy& policy,
    TransformerSession& session, const TransformerCancellation* cancellation,
    const std::function<void(std::string_view)>& onText, const TransformerGenerationBackend& backend) {
    checkTokenizerBinding(session.model(), tokenizer);
    const TokenizerEncodeOptions encodeOptions{0, 0, 0, InvalidUtf8Policy::Preserve,
                                               ChatMarkerMode::ModelText};
    TransformerGenerationRequest request;
    request.promptTokens = tokenizer.encode(prompt, encodeOptions).ids;
    request.policy = policy;
    request.cancellation = cancellation;
    request.backend = backend;
    // Built before generation starts, so a damaged decoder state in the session raises its error
    // before any token is produced. The callback below holds it by reference.
    TextStream stream(tokenizer, session);
    std::string text;
    request.onStep = [&](const TransformerGenerationStep& step) {
        const std::string delta = stream.delta(step.token);
        text += delta;
        if (onText && !delta.empty()) {
            onText(delta);
        }
    };
    TransformerGenerationResult generated = generateTransformerTokens(request, session);
    // Covers a run in which no step was reported: the session then still receives the state of the
    // decoder, even a fresh one.
    stream.saveState();
    return TransformerTextGenerationResult{std::move(generated.tokens), std::move(generated.steps),
                                           std::move(generated.finalLogits), generated.stopReason,
                                           std::move(text)};
}

}  // namespace Trelvik::Core::Quelna
