#pragma once
// The byte tokenizer: ids 0 to 255 are the byte values, 256 marks the beginning and 257 the end of a
// sequence. It has no parameters; its file "QUELBTK1" holds only the canonical description text, so a
// model file can bind to it through that text's hash.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/tokenizer/transformer_tokenizer.hpp"

namespace Trelvik::Core::Quelna {

inline constexpr std::uint32_t kByteTokenizerBos = 256;
inline constexpr std::uint32_t kByteTokenizerEos = 257;
inline constexpr std::uint32_t kByteTokenizerVocabulary = 258;

class ByteTokenizer final : public ITransformerTokenizer {
public:
    ByteTokenizer();

    // chatMarkers is ignored.
    TokenizerEncoding encode(std::string_view text, const TokenizerEncodeOptions& options) const override;
    // Fails on an unknown policy before it looks at any id; checks every id before it decodes UTF-8.
    std::string decode(std::span<const std::uint32_t> ids,
                       const TokenizerDecodeOptions& options) const override;
    TokenizerDescriptor descriptor() const override { return descriptor_; }

private:
    TokenizerDescriptor descriptor_;
};

std::string_view canonicalByteTokenizerText();

// The 134 bytes of the only valid "QUELBTK1" file.
std::vector<std::uint8_t> encodeByteTokenizerArtifact();

// Accepts only the canonical file; every fault is TokenizerErrorCode::InvalidArtifact.
ByteTokenizer loadByteTokenizerArtifact(std::span<const std::uint8_t> bytes, std::uint64_t maxBytes);

}  // namespace Trelvik::Core::Quelna
