/*
 * Checks the chat layer that adds marker ids above a base tokenizer's vocabulary, in a V2 and a V3
 * layout. Encoding splits text at the markers and hands the pieces between them to the base;
 * decoding does the reverse with runs of ids between control ids. The tests fix the id layout, the
 * choice of layout by vocabulary size, the text modes, and which failure is reported when several
 * apply. Most use the byte tokenizer as base, because its ids are the byte values and expected
 * results can be read directly.
 */
#include "transformer/tokenizer/chat_tokenizer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer.hpp"
#include "transformer/tokenizer/tokenizer_test_support.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Orchestration::stableHash64;
using Testing::bytesText;
using Testing::tokenizerFailure;
using Ids = std::vector<std::uint32_t>;

std::shared_ptr<const ITransformerTokenizer> byteBase() {
    return std::make_shared<const ByteTokenizer>();
}

TokenizerEncodeOptions markers(ChatMarkerMode mode) {
    TokenizerEncodeOptions options;
    options.chatMarkers = mode;
    return options;
}

Ids textIds(std::string_view text) {
    // Each character becomes its own id, as in the byte tokenizer. Use it with ASCII only: where
    // char is signed, a byte from 0x80 up would turn into a huge id.
    return Ids(text.begin(), text.end());
}

TEST(ChatTokenizer, MarkerIdsOfBothLayouts) {
    const std::string baseHash = ByteTokenizer().descriptor().hash;
    const TokenizerDescriptor v2 = ChatTokenizer(byteBase(), ChatVersion::V2).descriptor();
    // Starting from the base descriptor states that bos, eos and format are taken over unchanged.
    TokenizerDescriptor expected = ByteTokenizer().descriptor();
    expected.name = "chat-v2/byte";
    expected.vocabulary = 260;
    expected.user = 258;
    expected.assistant = 259;
    // The base hash is part of the hashed text, so the same layout over a different base has a
    // different identity.
    expected.hash = formatTokenizerHash(
        stableHash64("quelna-chat-tokenizer-v2;base=" + baseHash + ";user=258;assistant=259;eos=257"));
    EXPECT_EQ(v2, expected);

    const TokenizerDescriptor v3 = ChatTokenizer(byteBase(), ChatVersion::V3).descriptor();
    expected.name = "chat-v3/byte";
    // V3 adds 15 ids to the base's 258: seven markers at 258 to 264 and eight reserved ids at 265
    // to 272. User and assistant keep their V2 places, so those expected fields are reused.
    expected.vocabulary = 273;
    expected.system = 260;
    expected.eot = 261;
    expected.rag = 262;
    expected.search = 263;
    expected.result = 264;
    expected.reservedFirst = 265;
    expected.reservedCount = 8;
    expected.hash = formatTokenizerHash(stableHash64(
        "quelna-chat-tokenizer-v3;base=" + baseHash +
        ";user=258;assistant=259;system=260;eot=261;rag=262;search=263;result=264;reserved=265+8;eos=257"));
    EXPECT_EQ(v3, expected);

    const TokenizerDescriptor overSubword =
        ChatTokenizer(std::make_shared<const SubwordTokenizer>(std::vector<SubwordMerge>{}), ChatVersion::V2)
            .descriptor();
    // Name and format follow the base: the subword tokenizer contributes "bpe" and format 2.
    EXPECT_EQ(overSubword.name, "chat-v2/bpe");
    EXPECT_EQ(overSubword.format, 2U);
}

TEST(ChatTokenizer, VocabularySelectsTheLayout) {
    const std::shared_ptr<const ITransformerTokenizer> base = byteBase();
    // The pointers themselves are compared, so the base must be returned unwrapped. This holds for
    // its own size and for any size that is neither 258 + 2 nor 258 + 15; such a size raises no
    // error.
    EXPECT_EQ(makeChatTokenizer(base, 258), base);
    EXPECT_EQ(makeChatTokenizer(base, 259), base);
    EXPECT_EQ(makeChatTokenizer(base, 0xFFFFFFFF), base);
    EXPECT_EQ(makeChatTokenizer(base, 260)->descriptor().name, "chat-v2/byte");
    EXPECT_EQ(makeChatTokenizer(base, 273)->descriptor().name, "chat-v3/byte");
    EXPECT_EQ(errorOf<std::invalid_argument>([] { makeChatTokenizer(nullptr, 260); }),
              "chat tokenizer base is null");
    EXPECT_EQ(errorOf<std::invalid_argument>([] { ChatTokenizer(nullptr, ChatVersion::V3); }),
              "chat tokenizer base is null");
}

// A base whose vocabulary is set directly, to reach the largest ones.
class WideBase final : public ITransformerTokenizer {
public:
    // Nothing is allocated for the vocabulary, so sizes near the 32-bit limit cost nothing.
    explicit WideBase(std::uint32_t vocabulary) { descriptor_.vocabulary = vocabulary; }
    TokenizerEncoding encode(std::string_view, const TokenizerEncodeOptions&) const override { return {}; }
    std::string decode(std::span<const std::uint32_t>, const TokenizerDecodeOptions&) const override {
        return {};
    }
    TokenizerDescriptor descriptor() const override { return descriptor_; }

private:
    TokenizerDescriptor descriptor_;
};

TEST(ChatTokenizer, VocabularyOverflowOnlyByDirectConstruction) {
    const auto overflows = [](std::uint32_t vocabulary, ChatVersion version) {
        return errorOf<std::invalid_argument>(
            [&] { ChatTokenizer(std::make_shared<const WideBase>(vocabulary), version); });
    };
    // The total must fit in 32 bits. V3 adds 15, so 0xFFFFFFFF - 14 would wrap to 0, while
    // 0xFFFFFFFF - 15 ends exactly at the maximum. V2 adds 2, which puts its limit at 0xFFFFFFFF -
    // 2.
    EXPECT_EQ(overflows(0xFFFFFFFF - 14, ChatVersion::V3), "chat tokenizer vocabulary overflows");
    EXPECT_EQ(overflows(0xFFFFFFFF - 15, ChatVersion::V3), "<no error>");
    EXPECT_EQ(overflows(0xFFFFFFFF - 1, ChatVersion::V2), "chat tokenizer vocabulary overflows");
    EXPECT_EQ(overflows(0xFFFFFFFF - 2, ChatVersion::V2), "<no error>");
    // V + 15 does not wrap to a small requested vocabulary.
    const std::shared_ptr<const ITransformerTokenizer> wide =
        std::make_shared<const WideBase>(0xFFFFFFFF - 1);
    // In 32 bits, 0xFFFFFFFE + 15 wraps to 13, so a wrapped sum would match this request and
    // select V3. The base must come back instead.
    EXPECT_EQ(makeChatTokenizer(wide, 13), wide);
}

TEST(ChatTokenizer, EncodesAUserTurn) {
    const ChatTokenizer v2(byteBase(), ChatVersion::V2);
    TokenizerEncodeOptions options = markers(ChatMarkerMode::ModelText);
    const TokenizerEncoding encoding = v2.encode("<|user|>hi<|end|>", options);
    // <|end|> has no id of its own in the chat layer; it maps to the base's eos, 257.
    EXPECT_EQ(encoding.ids, (Ids{258, 104, 105, 257}));
    EXPECT_EQ(encoding.tokenizerHash, v2.descriptor().hash);

    options.addBos = 1;
    options.addEos = 1;
    // Start and end ids go once around the whole result, not around each segment.
    EXPECT_EQ(v2.encode("<|user|>hi<|assistant|>", options).ids, (Ids{256, 258, 104, 105, 259, 257}));

    // Segments are encoded by the base on their own, so no base token spans a marker.
    const SubwordTokenizer subword({{104, 105, {104, 105}}, {105, 60, {105, 60}}});
    // The merges give "hi" the id 256 and "i<" the id 257. The base vocabulary is 260, so the user
    // marker is 260 here and not 258.
    const ChatTokenizer overSubword(std::make_shared<const SubwordTokenizer>(subword), ChatVersion::V2);
    EXPECT_EQ(overSubword.encode("hi<|user|>hi", markers(ChatMarkerMode::ModelText)).ids,
              (Ids{256, 260, 256}));
    // Encoding the whole text first would merge "i<" into 257 and destroy the marker. Splitting
    // first leaves 105 for "i".
    EXPECT_EQ(overSubword.encode("i<|user|>", markers(ChatMarkerMode::ModelText)).ids, (Ids{105, 260}));
}

TEST(ChatTokenizer, MarkersUnderEachTextMode) {
    const ChatTokenizer v2(byteBase(), ChatVersion::V2);
    const ChatTokenizer v3(byteBase(), ChatVersion::V3);
    const std::string runtimeOnly = "code 2: runtime-only chat marker <|result|> in model text";
    struct Case {
        const ChatTokenizer* tokenizer;
        std::string text;
        ChatMarkerMode mode;
        Ids ids;  // when failure is empty
        std::string failure;
    };
    // V3 refuses the result marker in model text, even after valid text, but accepts it in runtime
    // text. Plain mode recognises no markers. The unknown mode 3 behaves like model text, the
    // stricter choice. V2 has no system or result marker, so both stay ordinary characters there,
    // as does a marker without its closing '>'. In "<|<|user|>|>" the inner marker is found and
    // the characters around it stay text.
    const std::vector<Case> cases = {
        {&v3, "<|result|>", ChatMarkerMode::ModelText, {}, runtimeOnly},
        {&v3, "a<|user|>b<|result|>", ChatMarkerMode::ModelText, {}, runtimeOnly},
        {&v3, "<|result|>", ChatMarkerMode::RuntimeText, {264}, ""},
        {&v3, "<|result|>", ChatMarkerMode::Plain, textIds("<|result|>"), ""},
        {&v3, "<|user|>", ChatMarkerMode::Plain, textIds("<|user|>"), ""},
        {&v3, "<|result|>", static_cast<ChatMarkerMode>(3), {}, runtimeOnly},
        {&v3, "<|system|><|eot|><|rag|><|search|>", ChatMarkerMode::ModelText, {260, 261, 262, 263}, ""},
        {&v2, "<|system|>", ChatMarkerMode::ModelText, textIds("<|system|>"), ""},
        {&v2, "<|result|>", ChatMarkerMode::ModelText, textIds("<|result|>"), ""},
        {&v2, "<|<|user|>|>", ChatMarkerMode::ModelText, {60, 124, 258, 124, 62}, ""},
        {&v2, "<|user|", ChatMarkerMode::ModelText, textIds("<|user|"), ""},
        {&v2, "", ChatMarkerMode::ModelText, {}, ""},
    };
    for (const Case& c : cases) {
        // Stays empty when encode throws, which matches the empty ids of the failing cases.
        Ids ids;
        const std::string failure =
            tokenizerFailure([&] { ids = c.tokenizer->encode(c.text, markers(c.mode)).ids; });
        EXPECT_EQ(failure, c.failure.empty() ? "<no error>" : c.failure) << c.text;
        EXPECT_EQ(ids, c.ids) << c.text;
    }
}

TEST(ChatTokenizer, JudgesUtf8PerSegmentAndPassesBaseFaults) {
    const ChatTokenizer v2(byteBase(), ChatVersion::V2);
    TokenizerEncodeOptions options = markers(ChatMarkerMode::ModelText);
    options.invalidUtf8 = InvalidUtf8Policy::Replace;
    // A character cut by a marker is an incomplete sequence in its segment.
    EXPECT_EQ(v2.encode(bytesText({0xC3}) + "<|user|>" + bytesText({0xA9}), options).ids,
              (Ids{0xEF, 0xBF, 0xBD, 258, 0xEF, 0xBF, 0xBD}));
    options.invalidUtf8 = InvalidUtf8Policy::Reject;
    EXPECT_EQ(tokenizerFailure([&] { v2.encode(bytesText({0xC3}) + "<|user|>", options); }),
              "code 0: invalid or incomplete UTF-8 sequence");
    options = markers(ChatMarkerMode::ModelText);
    options.normalization = 1;
    // The chat layer hands the options on, so the base's own failure arrives unchanged.
    EXPECT_EQ(tokenizerFailure([&] { v2.encode("a", options); }),
              "code 5: byte tokenizer supports only normalization=none");
}

TEST(ChatTokenizer, DecodeWithSkipping) {
    const ChatTokenizer v2(byteBase(), ChatVersion::V2);
    const ChatTokenizer v3(byteBase(), ChatVersion::V3);
    TokenizerDecodeOptions skip;
    skip.skipSpecialTokens = 1;
    TokenizerDecodeOptions skipUnknownPolicy = skip;
    skipUnknownPolicy.invalidUtf8 = static_cast<InvalidUtf8Policy>(3);
    TokenizerDecodeOptions reject;
    reject.invalidUtf8 = InvalidUtf8Policy::Reject;
    const std::string control = "code 2: chat control token requires skipSpecialTokens=true";
    struct Case {
        const ChatTokenizer* tokenizer;
        Ids ids;
        TokenizerDecodeOptions options;
        std::string result;  // text or failure
    };
    // Ids outside the chat layer's range go to the base, which explains its wording for 256, for
    // 273 under V3 and for 260 under V2. Reserved ids count as control ids: 265 is refused without
    // skipping and 272 is dropped with it. In {0xC3, 258} under Reject, the unfinished C3 is
    // reported before the control id that also lacks permission.
    const std::vector<Case> cases = {
        {&v2, {258}, {}, control},
        {&v2, {258}, skip, ""},
        {&v2, {104, 258, 105}, skip, "hi"},
        {&v2, {256, 104, 259, 257}, skip, "h"},
        {&v2, {256}, {}, "code 2: special token requires skipSpecialTokens=true"},
        {&v3, {265}, {}, control},
        {&v3, {272}, skip, ""},
        {&v3, {273}, skip, "code 1: token id is outside byte-tokenizer vocabulary"},
        {&v2, {260}, skip, "code 1: token id is outside byte-tokenizer vocabulary"},
        // Skipped control ids alone never reach the base, nor its policy check.
        {&v3, {264, 258}, skipUnknownPolicy, ""},
        {&v3, {104, 264}, skipUnknownPolicy, "code 5: unknown invalid UTF-8 policy"},
        // The ids before a control id are decoded to the end first, so their faults come first.
        {&v2, {0xC3, 258}, reject, "code 0: invalid or incomplete UTF-8 sequence"},
        {&v2, {0xC3, 258, 0xA9}, skip, bytesText({0xC3, 0xA9})},
    };
    for (const Case& c : cases) {
        std::string text;
        const std::string failure = tokenizerFailure([&] { text = c.tokenizer->decode(c.ids, c.options); });
        // One expected string serves both outcomes: the decoded text on success, the failure text
        // otherwise.
        EXPECT_EQ(failure == "<no error>" ? text : failure, c.result) << ::testing::PrintToString(c.ids);
    }
    TokenizerDecodeOptions replace = skip;
    replace.invalidUtf8 = InvalidUtf8Policy::Replace;
    // Each run is decoded to its end separately, so both halves are replaced. Under Preserve, the
    // last case above, the same halves join again into C3 A9.
    EXPECT_EQ(v2.decode(Ids{0xC3, 258, 0xA9}, replace), bytesText({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
