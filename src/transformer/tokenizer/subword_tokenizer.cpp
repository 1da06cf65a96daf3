/*
 * Turns text into byte-pair ids and back. Construction derives the file image, the pair merger and
 * the descriptor from one merge list, and both directions then only read them. encode applies the
 * UTF-8 policy to the text before merging, whereas decode gathers the bytes of all the ids first
 * and applies the policy to the whole.
 */
#include "transformer/tokenizer/subword_tokenizer.hpp"

#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"
#include "transformer/tokenizer/utf8_policy.hpp"

namespace Trelvik::Core::Quelna {
// canonicalFile_ and merger_ are built from merges_, so merges_ must stay declared before them in
// the class.
SubwordTokenizer::SubwordTokenizer(std::vector<SubwordMerge> merges)
    : merges_(std::move(merges)), canonicalFile_(encodeSubwordTokenizerArtifact(merges_)), merger_(merges_) {
    const auto count = static_cast<std::uint32_t>(merges_.size());
    descriptor_.name = "bpe";
    descriptor_.format = 2;
    // With 3 merges the merged ids are 256 to 258, bos is 259, eos 260 and the vocabulary 261.
    descriptor_.vocabulary = count + 258;
    descriptor_.bos = count + 256;
    descriptor_.eos = count + 257;
    descriptor_.hash =
        formatTokenizerHash(Orchestration::stableHash64(std::span<const std::uint8_t>(canonicalFile_)));
}

TokenizerEncoding SubwordTokenizer::encode(std::string_view text,
                                           const TokenizerEncodeOptions& options) const {
    if (options.normalization != 0) {
        throw TokenizerError(TokenizerErrorCode::UnsupportedOption,
                             "BPE tokenizer supports only normalization=none");
    }
    const std::vector<std::uint8_t> bytes = applyInvalidUtf8Policy(text, options.invalidUtf8);
    TokenizerEncoding encoding;
    encoding.tokenizerHash = descriptor_.hash;
    if (options.addBos != 0) {
        encoding.ids.push_back(descriptor_.bos);
    }
    merger_.encode(bytes, encoding.ids);
    if (options.addEos != 0) {
        encoding.ids.push_back(descriptor_.eos);
    }
    return encoding;
}

std::string SubwordTokenizer::decode(std::span<const std::uint32_t> ids,
                                     const TokenizerDecodeOptions& options) const {
    const std::uint64_t mergedEnd = 256 + static_cast<std::uint64_t>(merges_.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        if (id < 256) {
            bytes.push_back(static_cast<std::uint8_t>(id));
        } else if (id < mergedEnd) {
            // Each merge carries its bytes fully expanded, so one lookup is enough and left and
            // right need not be followed.
            const std::vector<std::uint8_t>& merged = merges_[id - 256].bytes;
            bytes.insert(bytes.end(), merged.begin(), merged.end());
        } else if (id == descriptor_.bos || id == descriptor_.eos) {
            // A skipped id adds no bytes, so the bytes on either side of it join before the UTF-8
            // is judged.
            if (options.skipSpecialTokens == 0) {
                throw TokenizerError(TokenizerErrorCode::SpecialToken,
                                     "special token requires skipSpecialTokens=true");
            }
        } else {
            throw TokenizerError(TokenizerErrorCode::UnknownToken, "token id is outside subword vocabulary");
        }
    }
    return decodeCompleteBytes(std::move(bytes), options.invalidUtf8);
}

}  // namespace Trelvik::Core::Quelna
