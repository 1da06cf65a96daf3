/*
 * Checks the path from a prompt string to generated text, and the figures used to judge a
 * generated token sequence. Each text test binds a tiny model to a tokenizer hash, and the
 * generating ones replace the model's logits with a script, so the tokens are known in advance and
 * the tests can follow how text is streamed. The byte tokenizer keeps unfinished characters in the
 * session between calls, so the order of calls on one session matters. Another tokenizer is
 * decoded from the start each time and emits only what is new. A failed binding check must leave
 * the session untouched.
 */
#include "transformer/text_generation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error_text.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/generation_quality.hpp"
#include "transformer/tokenizer/byte_decoder.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"
#include "transformer/tokenizer_binding.hpp"
#include "transformer/transformer_generation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Ids = std::vector<std::uint32_t>;

// Builds a tiny model that carries the given tokenizer hash, or none. The context of 32 leaves
// room for several prompts and their generated tokens in one session.
std::shared_ptr<const TransformerModel> byteModel(std::optional<std::string> binding,
                                                  std::uint32_t vocabulary = kByteTokenizerVocabulary) {
    Testing::TinyShape shape;
    shape.vocabulary = vocabulary;
    shape.context = 32;
    const TransformerSpec spec = Testing::tinySpec(shape);
    return std::make_shared<const TransformerModel>(spec, Testing::tinyWeights(spec, 5, true),
                                                    std::move(binding), std::nullopt);
}

// A backend that steps the session but favours the given ids in turn, so that the model "says" them.
TransformerGenerationBackend saying(Ids script) {
    // The step is copied into both the prefill and the decode slot. A shared counter lets both
    // copies walk the same script, and lets the const lambda advance it.
    auto calls = std::make_shared<std::size_t>(0);
    const auto step = [calls, script](const TransformerTokenBatch& batch, TransformerSession& session) {
        // The real step runs first so that the session's cache, position and input tokens advance
        // as usual; only the logits are replaced afterwards.
        TransformerStepResult result = stepTransformerSession(batch, session, {});
        result.logits = DenseTensor({1, batch.width, kByteTokenizerVocabulary}, 0.0, false);
        // Favours one id at the last position, where the next token is chosen. Scripts need an id
        // per step, not per token: the prefill takes one, and feeding three generated tokens back
        // takes three more. Running past the end of the script throws.
        result.logits.at({0, batch.width - 1, script.at((*calls)++)}) = 1.0;
        return result;
    };
    return TransformerGenerationBackend{step, step};
}

TEST(TokenizerBinding, VocabularyThenHashMustMatch) {
    const ByteTokenizer tokenizer;
    const std::string hash = tokenizer.descriptor().hash;
    // The helper returns this marker when nothing was thrown, so a matching vocabulary and hash
    // pass without an error.
    EXPECT_EQ(errorOf<TokenizerError>([&] { checkTokenizerBinding(*byteModel(hash), tokenizer); }),
              "<no error>");
    // Returns the message and checks the error code on the way, so each mismatch below must carry
    // the same code whatever its text.
    const auto codeOf = [&](const TransformerModel& model) {
        try {
            checkTokenizerBinding(model, tokenizer);
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.code(), TokenizerErrorCode::BindingMismatch);
            return std::string(error.what());
        }
        return std::string("<no error>");
    };
    // The hash is right and only the vocabulary differs, so this message can come from nothing but
    // the vocabulary check.
    EXPECT_EQ(codeOf(*byteModel(hash, 259)), "tokenizer vocabulary does not match model");
    // A model without a binding is refused just like one bound to a different hash; a missing hash
    // is no wildcard.
    EXPECT_EQ(codeOf(*byteModel(std::nullopt)), "tokenizer hash does not match model binding");
    EXPECT_EQ(codeOf(*byteModel(std::string(16, '0'))), "tokenizer hash does not match model binding");
}

// "é" is C3 A9: the first byte alone yields no text, and the decoder's pending byte lives in the session.
TEST(TextGeneration, StreamsCompleteUtf8AndKeepsTheDecoderInTheSession) {
    const ByteTokenizer tokenizer;
    const auto model = byteModel(tokenizer.descriptor().hash);
    TransformerSamplingPolicy policy;
    policy.maxNewTokens = 3;
    std::vector<std::string> deltas;
    TransformerSession session(model, 1);
    const TransformerTextGenerationResult first = generateTransformerText(
        "hi", tokenizer, policy, session, nullptr, [&](std::string_view d) { deltas.emplace_back(d); },
        saying({'a', 0xC3, 0xA9, 0xC3}));
    // The fourth scripted id is used up by the step that feeds A9 back, but it is not returned,
    // because the policy stops at three new tokens.
    EXPECT_EQ(first.tokens, (Ids{'a', 0xC3, 0xA9}));
    EXPECT_EQ(first.text, "a\xC3\xA9");
    // Three tokens give two deltas: C3 alone produces no callback, not even an empty one, and A9
    // then delivers both bytes together.
    EXPECT_EQ(deltas, (std::vector<std::string>{"a", "\xC3\xA9"}));
    // The session records the prompt and each generated token, the last one included, so the next
    // call continues after A9.
    EXPECT_EQ(session.inputTokens(), (Ids{'h', 'i', 'a', 0xC3, 0xA9}));

    // A sequence split across two calls: the pending C3 is restored from the session.
    policy.maxNewTokens = 1;
    const TransformerTextGenerationResult split =
        generateTransformerText("x", tokenizer, policy, session, nullptr, nullptr, saying({0xC3, 0}));
    EXPECT_EQ(split.text, "");
    // A fresh decoder filled from the session's saved state shows that the pending byte is really
    // stored there and not in some object of the finished call.
    ByteDecoder decoder({1, InvalidUtf8Policy::Preserve});
    restoreByteDecoderState(decoder, session.tokenizerState());
    EXPECT_EQ(decoder.pending(), (std::vector<std::uint8_t>{0xC3}));
    // The prompt "y" enters the model between C3 and A9 but does not pass through the output
    // decoder, so the two bytes still join. The result has one token yet two bytes of text, since
    // the first came from the call before.
    const TransformerTextGenerationResult rest =
        generateTransformerText("y", tokenizer, policy, session, nullptr, nullptr, saying({0xA9, 0}));
    EXPECT_EQ(rest.tokens, (Ids{0xA9}));
    EXPECT_EQ(rest.text, "\xC3\xA9");
}

// Ids are letters, except that id 7 takes back the letter before it.
class RetractingTokenizer final : public ITransformerTokenizer {
public:
    TokenizerEncoding encode(std::string_view text, const TokenizerEncodeOptions&) const override {
        // Each character becomes its own id, and the hash is taken from descriptor() so that
        // encoding and binding agree.
        return {Ids(text.begin(), text.end()), descriptor().hash};
    }
    std::string decode(std::span<const std::uint32_t> ids, const TokenizerDecodeOptions&) const override {
        std::string text;
        for (const std::uint32_t id : ids) {
            if (id != 7) {
                text.push_back(static_cast<char>(id));
            } else if (!text.empty()) {
                // Taking back a letter makes the text shorter as ids are added, which is the case
                // the streaming code has to survive. On empty text the id has no effect.
                text.pop_back();
            }
        }
        return text;
    }
    TokenizerDescriptor descriptor() const override {
        TokenizerDescriptor descriptor;
        descriptor.vocabulary = kByteTokenizerVocabulary;
        descriptor.hash = "00000000000000aa";
        return descriptor;
    }
};

// Other tokenizers decode everything generated; a delta is what lies beyond the text emitted, and
// nothing while the decoded text is shorter.
TEST(TextGeneration, OtherTokenizersEmitWhatGrowsBeyondTheEmittedText) {
    const RetractingTokenizer tokenizer;
    TransformerSession session(byteModel(tokenizer.descriptor().hash), 1);
    TransformerSamplingPolicy policy;
    policy.maxNewTokens = 5;
    std::vector<std::string> deltas;
    const TransformerTextGenerationResult result = generateTransformerText(
        "q", tokenizer, policy, session, nullptr, [&](std::string_view d) { deltas.emplace_back(d); },
        saying({'a', 'b', 7, 'c', 'd', 0}));
    // The decoded text runs a, ab, a, ac, acd. After "ab" two characters are out, so "a" and "ac"
    // add nothing, and "acd" adds only its third character. Text already emitted cannot be
    // recalled, so the result is "abd" and not "acd".
    EXPECT_EQ(result.text, "abd");
    EXPECT_EQ(deltas, (std::vector<std::string>{"a", "b", "d"}));
    // The saved state belongs to the byte decoder; a tokenizer that is decoded from the start each
    // time leaves it empty.
    EXPECT_TRUE(session.tokenizerState().empty());
}

TEST(TextGeneration, RefusesATokenizerTheModelIsNotBoundTo) {
    const ByteTokenizer tokenizer;
    TransformerSession session(byteModel(std::nullopt), 1);
    EXPECT_EQ(errorOf<TokenizerError>(
                  [&] { generateTransformerText("hi", tokenizer, {}, session, nullptr, nullptr, {}); }),
              "tokenizer hash does not match model binding");
    // The binding is checked before the prompt is stepped, so a refused call leaves the session
    // ready for use from position 0.
    EXPECT_EQ(session.position(), 0U);
}

TEST(GenerationQuality, CountsRunsVarietyRepeatsSpecialsAndTheEnd) {
    TokenizerDescriptor descriptor;
    descriptor.eos = 9;
    descriptor.user = 8;
    descriptor.eot = 6;
    // Two distinct ids among four tokens give 0.5. Four tokens form a single four-gram, which has
    // nothing to repeat.
    const GenerationQuality runs = measureGenerationQuality(Ids{4, 4, 4, 7}, descriptor);
    EXPECT_EQ(runs.tokenCount, 4U);
    EXPECT_EQ(runs.longestRun, 3U);
    EXPECT_EQ(runs.distinctRatio, 0.5);
    EXPECT_EQ(runs.repeatedFourGramRatio, 0.0);
    EXPECT_FALSE(runs.endsWithEnd);
    // Eight tokens hold five overlapping four-grams, and the last, 1 2 3 4, repeats the first: one
    // repeat in five.
    const GenerationQuality repeats = measureGenerationQuality(Ids{1, 2, 3, 4, 1, 2, 3, 4}, descriptor);
    EXPECT_EQ(repeats.repeatedFourGramRatio, 1.0 / 5.0);
    const GenerationQuality special = measureGenerationQuality(Ids{8, 1, 8, 6}, descriptor);
    EXPECT_EQ(special.specialTokenCount, 2U);
    // The last id is eot, which counts as an end although eos is a different id.
    EXPECT_TRUE(special.endsWithEnd);
    // An empty sequence has no ratio to compute, so the distinct ratio is defined as 1.0 and there
    // is no division by zero.
    const GenerationQuality none = measureGenerationQuality(Ids{}, descriptor);
    EXPECT_EQ(none.tokenCount, 0U);
    EXPECT_EQ(none.distinctRatio, 1.0);
    EXPECT_EQ(none.longestRun, 0U);
    EXPECT_FALSE(none.endsWithEnd);

    // The fields are the lowest distinct ratio, the highest repeat ratio, the longest run allowed,
    // whether special tokens are refused and whether an end is required. Limits are inclusive: the
    // samples sit exactly on 0.5, 0.2 and 3 and pass.
    const GenerationQualityThresholds loose{0.5, 0.2, 3, false, false};
    EXPECT_TRUE(meetsGenerationQuality(runs, loose));
    EXPECT_TRUE(meetsGenerationQuality(repeats, loose));
    // Each entry tightens one limit and leaves the others loose, so each check must be able to
    // refuse on its own.
    for (const GenerationQualityThresholds& strict :
         {GenerationQualityThresholds{0.6, 0.2, 3, false, false},
          GenerationQualityThresholds{0.5, 0.2, 2, false, false},
          GenerationQualityThresholds{0.5, 0.2, 3, false, true}}) {
        EXPECT_FALSE(meetsGenerationQuality(runs, strict));
    }
    EXPECT_FALSE(meetsGenerationQuality(repeats, GenerationQualityThresholds{0.5, 0.19, 3, false, false}));
    EXPECT_FALSE(meetsGenerationQuality(special, GenerationQualityThresholds{0.0, 1.0, 9, true, false}));
    EXPECT_TRUE(meetsGenerationQuality(special, GenerationQualityThresholds{0.0, 1.0, 9, false, true}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
