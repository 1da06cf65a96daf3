#pragma once
// A chat tokenizer wraps a byte or subword tokenizer and adds chat control ids right after the base
// vocabulary V: v2 adds user (V) and assistant (V + 1); v3 adds those, system, eot, rag, search, the
// runtime-only result (V + 2 to V + 6) and 8 reserved ids (V + 7 to V + 14). Encoding may turn marker
// texts such as "<|user|>" into control ids; decoding refuses control ids unless it skips them.
// Every other id, bos and eos included, is the base's to decode. Immutable; shares its base.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transformer/tokenizer/transformer_tokenizer.hpp"

namespace Trelvik::Core::Quelna {

enum class ChatVersion : std::uint8_t { V2 = 2, V3 = 3 };

class ChatTokenizer final : public ITransformerTokenizer {
public:
    // std::invalid_argument "chat tokenizer base is null", or "chat tokenizer vocabulary overflows" when
    // the added ids do not fit in u32.
    ChatTokenizer(std::shared_ptr<const ITransformerTokenizer> base, ChatVersion version);

    // Each text between markers is encoded by the base on its own, with no bos or eos, so no base token
    // spans a marker and UTF-8 is judged per segment. Base faults pass through unchanged.
    TokenizerEncoding encode(std::string_view text, const TokenizerEncodeOptions& options) const override;
    // A control id first flushes the base ids before it, then fails or, with skipping, is dropped.
    std::string decode(std::span<const std::uint32_t> ids,
                       const TokenizerDecodeOptions& options) const override;
    TokenizerDescriptor descriptor() const override { return descriptor_; }

    ChatVersion version() const noexcept { return version_; }

private:
    std::shared_ptr<const ITransformerTokenizer> base_;
    ChatVersion version_;
    TokenizerDescriptor descriptor_;
};

// The base itself unless requestedVocabulary is the base's vocabulary + 2 (v2) or + 15 (v3).
// std::invalid_argument "chat tokenizer base is null".
std::shared_ptr<const ITransformerTokenizer> makeChatTokenizer(
    std::shared_ptr<const ITransformerTokenizer> base, std::uint32_t requestedVocabulary);

}  // namespace Trelvik::Core::Quelna
