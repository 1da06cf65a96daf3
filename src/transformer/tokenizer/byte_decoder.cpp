/*
 * Decodes byte ids into text piece by piece and converts the decoder to and from a small
 * checksummed record. A push joins the bytes left over from the previous one with the new ones,
 * decodes what is complete and keeps the rest for the next push. Saving writes those leftover
 * bytes with the two options; restoring checks the whole record before it touches the decoder.
 */
#include "transformer/tokenizer/byte_decoder.hpp"

#include <algorithm>

#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/byte_decoder_state_format.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/little_endian.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"
#include "transformer/tokenizer/utf8_policy.hpp"

namespace Trelvik::Core::Quelna {

using Orchestration::stableHash64;

ByteDecoder::ByteDecoder(const TokenizerDecodeOptions& options)
    : skipSpecialTokens_(options.skipSpecialTokens != 0), invalidUtf8_(options.invalidUtf8) {
    checkDecodePolicy(invalidUtf8_);
}

std::string ByteDecoder::push(std::span<const std::uint32_t> ids, bool final) {
    for (const std::uint32_t id : ids) {
        if (id >= kByteTokenizerVocabulary) {
            throw TokenizerError(TokenizerErrorCode::UnknownToken,
                                 "token id is outside byte-tokenizer vocabulary");
        }
        // Larger ids were refused just above, so this concerns 256 and 257 only.
        if (id >= kByteTokenizerBos && !skipSpecialTokens_) {
            throw TokenizerError(TokenizerErrorCode::SpecialToken,
                                 "special token requires skipSpecialTokens=true");
        }
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pending_.size() + ids.size());
    // Works on a copy, so that a throw from the decoding leaves pending_ as it was. With E2 82
    // pending, pushing AC completes the three-byte euro sign and leaves nothing over.
    bytes.assign(pending_.begin(), pending_.end());
    for (const std::uint32_t id : ids) {
        if (id < kByteTokenizerBos) {
            bytes.push_back(static_cast<std::uint8_t>(id));
        }
    }
    // The bytes that remain in the vector after this call are the ones not yet decoded; they
    // become the new pending bytes.
    std::string text = decodeUtf8Bytes(bytes, invalidUtf8_, final);
    pending_ = std::move(bytes);
    return text;
}

std::vector<std::uint8_t> saveByteDecoderState(const ByteDecoder& decoder) {
    const std::vector<std::uint8_t>& pending = decoder.pending();
    // Sized once and written in place: the record is tiny and its layout fixed.
    std::vector<std::uint8_t> state(kByteDecoderStateMinBytes + pending.size());
    std::copy(kByteDecoderStateMagic.begin(), kByteDecoderStateMagic.end(), state.begin());
    state[kByteDecoderPolicyOffset] = static_cast<std::uint8_t>(decoder.invalidUtf8());
    state[kByteDecoderSkipOffset] = decoder.skipSpecialTokens() ? 1 : 0;
    // Fits one byte because at most 3 bytes are ever pending.
    state[kByteDecoderPendingCountOffset] = static_cast<std::uint8_t>(pending.size());
    std::copy(pending.begin(), pending.end(), state.begin() + kByteDecoderPendingOffset);
    // The checksum follows the pending bytes directly: with 2 of them it starts at 10 and the
    // record is 18 bytes long.
    const std::size_t hashOffset = kByteDecoderPendingOffset + pending.size();
    writeLe64(state, hashOffset, stableHash64(std::span<const std::uint8_t>(state).first(hashOffset)));
    return state;
}

void restoreByteDecoderState(ByteDecoder& decoder, std::span<const std::uint8_t> bytes) {
    // The minimum length comes first because it keeps the reads at fixed offsets below within the
    // record.
    if (bytes.size() < kByteDecoderStateMinBytes || !startsWith(bytes, kByteDecoderStateMagic)) {
        throwInvalidArtifact("invalid byte-decoder state");
    }
    const std::size_t count = bytes[kByteDecoderPendingCountOffset];
    // The exact length is required, so trailing bytes are refused as well as missing ones.
    if (count > kByteDecoderMaxPending || bytes.size() != kByteDecoderStateMinBytes + count) {
        throwInvalidArtifact("invalid byte-decoder state length");
    }
    const std::size_t hashOffset = bytes.size() - 8;
    if (readLe64(bytes, hashOffset) != stableHash64(bytes.first(hashOffset))) {
        throwInvalidArtifact("byte-decoder state checksum mismatch");
    }
    const std::uint8_t policy = bytes[kByteDecoderPolicyOffset];
    const std::uint8_t skip = bytes[kByteDecoderSkipOffset];
    // Checked before the cast below, which would otherwise put an unknown policy into the decoder.
    if (policy > static_cast<std::uint8_t>(InvalidUtf8Policy::Replace) || skip > 1) {
        throwInvalidArtifact("byte-decoder state policy is invalid");
    }
    const std::span<const std::uint8_t> pending = bytes.subspan(kByteDecoderPendingOffset, count);
    // A matching checksum does not show that the bytes make sense as a leftover: C3 alone awaits a
    // second byte and passes, while 41 is a complete character and is refused. With no pending
    // bytes there is nothing to classify.
    if (count > 0 && classifyUtf8Sequence(pending, 0).status != Utf8Status::Incomplete) {
        throwInvalidArtifact("byte-decoder pending state is not an incomplete sequence");
    }
    decoder.invalidUtf8_ = static_cast<InvalidUtf8Policy>(policy);
    decoder.skipSpecialTokens_ = skip == 1;
    decoder.pending_.assign(pending.begin(), pending.end());
}

}  // namespace Trelvik::Core::Quelna
