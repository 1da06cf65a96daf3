#pragma once
// The subword tokenizer: byte-level byte-pair merging. Ids 0 to 255 are the byte values, merge k is id
// 256 + k, and n merges are followed by bos (n + 256) and eos (n + 257). The text is cut into maximal
// runs of whitespace or of non-whitespace bytes, and no merge crosses a cut.
//
// The tokenizer keeps its canonical "QUELSUB2" file, whose stableHash64 is its hash text, so the hash
// identifies the merge list exactly. Immutable after construction.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/tokenizer/pair_merger.hpp"
#include "transformer/tokenizer/subword_merge.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"

namespace Trelvik::Core::Quelna {

class SubwordTokenizer final : public ITransformerTokenizer {
public:
    // Takes the merges as they are; loadSubwordTokenizerArtifact is the one that checks them.
    explicit SubwordTokenizer(std::vector<SubwordMerge> merges);

    // chatMarkers is ignored.
    TokenizerEncoding encode(std::string_view text, const TokenizerEncodeOptions& options) const override;
    // Checks every id before the policy and the UTF-8.
    std::string decode(std::span<const std::uint32_t> ids,
                       const TokenizerDecodeOptions& options) const override;
    TokenizerDescriptor descriptor() const override { return descriptor_; }

    const std::vector<SubwordMerge>& merges() const noexcept { return merges_; }
    const std::vector<std::uint8_t>& canonicalFile() const noexcept { return canonicalFile_; }

private:
    std::vector<SubwordMerge> merges_;
    std::vector<std::uint8_t> canonicalFile_;
    PairMerger merger_;
    TokenizerDescriptor descriptor_;
};

// The canonical "QUELSUB2" file of a merge list. std::length_error when the records exceed the u32
// payload length.
std::vector<std::uint8_t> encodeSubwordTokenizerArtifact(std::span<const SubwordMerge> merges);

// Accepts only the canonical file of a merge list in which every merge names earlier ids and carries
// their bytes; every fault is TokenizerErrorCode::InvalidArtifact.
SubwordTokenizer loadSubwordTokenizerArtifact(std::span<const std::uint8_t> bytes, std::uint64_t maxBytes);

}  // namespace Trelvik::Core::Quelna
