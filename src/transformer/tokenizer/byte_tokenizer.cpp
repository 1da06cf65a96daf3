/*
 * Maps text to ids and back, one id per byte, and writes and reads the tokenizer's fixed file.
 * Encoding applies the UTF-8 policy and adds the optional markers; decoding is a single final push
 * through a ByteDecoder. The descriptor's hash and the file's checksum are both taken from the
 * same canonical text, so changing that text changes the tokenizer's identity and makes existing
 * files unreadable.
 */
#include "transformer/tokenizer/byte_tokenizer.hpp"

#include <algorithm>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/byte_decoder.hpp"
#include "transformer/tokenizer/byte_tokenizer_format.hpp"
#include "transformer/tokenizer/little_endian.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"
#include "transformer/tokenizer/utf8_policy.hpp"

namespace Trelvik::Core::Quelna {

using Orchestration::stableHash64;

ByteTokenizer::ByteTokenizer() {
    descriptor_.name = "byte";
    descriptor_.format = 1;
    descriptor_.vocabulary = kByteTokenizerVocabulary;
    descriptor_.bos = kByteTokenizerBos;
    descriptor_.eos = kByteTokenizerEos;
    descriptor_.hash = formatTokenizerHash(stableHash64(kCanonicalByteTokenizerText));
}

TokenizerEncoding ByteTokenizer::encode(std::string_view text, const TokenizerEncodeOptions& options) const {
    if (options.normalization != 0) {
        throw TokenizerError(TokenizerErrorCode::UnsupportedOption,
                             "byte tokenizer supports only normalization=none");
    }
    const std::vector<std::uint8_t> bytes = applyInvalidUtf8Policy(text, options.invalidUtf8);
    TokenizerEncoding encoding;
    encoding.tokenizerHash = descriptor_.hash;
    // Room for the bytes and both optional markers.
    encoding.ids.reserve(bytes.size() + 2);
    if (options.addBos != 0) {
        encoding.ids.push_back(kByteTokenizerBos);
    }
    // Each byte value is its own id: the character with bytes C3 A9, encoded with addBos, gives
    // 256, 195, 169.
    encoding.ids.insert(encoding.ids.end(), bytes.begin(), bytes.end());
    if (options.addEos != 0) {
        encoding.ids.push_back(kByteTokenizerEos);
    }
    return encoding;
}

std::string ByteTokenizer::decode(std::span<const std::uint32_t> ids,
                                  const TokenizerDecodeOptions& options) const {
    ByteDecoder decoder(options);
    // The decoder lives for this call only, so the push is final: an incomplete sequence at the
    // end is settled by the policy instead of waiting for more bytes.
    return decoder.push(ids, true);
}

std::string_view canonicalByteTokenizerText() {
    return kCanonicalByteTokenizerText;
}

// The fields start at 0 (magic), 8 (version), 10 (endian mark), 12 (length), 16 (hash) and 24
// (text). The loader reads them at these same offsets, so the order of the appends is part of the
// format.
std::vector<std::uint8_t> encodeByteTokenizerArtifact() {
    std::vector<std::uint8_t> file;
    file.reserve(kByteTokenizerFileBytes);
    appendText(file, kByteTokenizerMagic);
    appendLe16(file, kByteTokenizerVersion);
    appendLe16(file, kTokenizerEndianMark);
    Orchestration::appendLe32(file, static_cast<std::uint32_t>(kCanonicalByteTokenizerText.size()));
    Orchestration::appendLe64(file, stableHash64(kCanonicalByteTokenizerText));
    appendText(file, kCanonicalByteTokenizerText);
    return file;
}

ByteTokenizer loadByteTokenizerArtifact(std::span<const std::uint8_t> bytes, std::uint64_t maxBytes) {
    if (bytes.size() > maxBytes) {
        throwInvalidArtifact("tokenizer artifact exceeds size limit");
    }
    // Besides short files this protects what follows: the header reads stay in range and the
    // subtraction in the length check cannot wrap below zero.
    if (bytes.size() < kByteTokenizerHeaderBytes || !startsWith(bytes, kByteTokenizerMagic)) {
        throwInvalidArtifact("tokenizer artifact magic mismatch");
    }
    if (readLe16(bytes, 8) != kByteTokenizerVersion) {
        throwInvalidArtifact("unknown tokenizer artifact version");
    }
    if (readLe16(bytes, 10) != kTokenizerEndianMark) {
        throwInvalidArtifact("tokenizer artifact endian mismatch");
    }
    if (readLe32(bytes, 12) != bytes.size() - kByteTokenizerHeaderBytes) {
        throwInvalidArtifact("tokenizer artifact length mismatch");
    }
    const std::span<const std::uint8_t> payload = bytes.subspan(kByteTokenizerHeaderBytes);
    // The projection turns each char into an unsigned byte, so the comparison does not depend on
    // whether char is signed.
    const bool canonical = std::ranges::equal(payload, kCanonicalByteTokenizerText, {}, {},
                                              [](char c) { return static_cast<std::uint8_t>(c); });
    // The stored hash is checked even when the text matches, so a file whose only damage is in the
    // hash field is refused too.
    if (!canonical || readLe64(bytes, 16) != stableHash64(payload)) {
        throwInvalidArtifact("tokenizer artifact hash or semantics mismatch");
    }
    // Nothing needs to be taken from the file, since the accepted text is the very constant the
    // constructor hashes.
    return ByteTokenizer();
}

}  // namespace Trelvik::Core::Quelna
