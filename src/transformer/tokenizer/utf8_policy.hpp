#pragma once
// UTF-8 validation and the invalid-UTF-8 policies that every tokenizer applies.
//
// An incomplete sequence is judged by its lead byte alone: a tail with fewer bytes than the lead asks
// for is incomplete even when a present byte could not continue it. So E2 41 at the end of the input
// is one incomplete sequence, and with final set Replace writes a single U+FFFD for both bytes and the
// letter A is not written. Streamed decoding (ByteDecoder) relies on the same rule for what it keeps
// pending between calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transformer/tokenizer/tokenizer_options.hpp"

namespace Trelvik::Core::Quelna {

enum class Utf8Status : std::uint8_t { Valid = 0, Incomplete = 1, Invalid = 2 };

struct Utf8Sequence {
    Utf8Status status = Utf8Status::Valid;
    std::size_t length =
        1;  // bytes of a valid sequence, the needed length of an incomplete one, 1 if invalid
};

// offset must lie inside bytes. Overlong forms, surrogates and values above U+10FFFF are invalid.
Utf8Sequence classifyUtf8Sequence(std::span<const std::uint8_t> bytes, std::size_t offset);

// Decodes pending from the front and removes what it consumed. Without final, an incomplete sequence at
// the end stays in pending (at most 3 bytes). Any policy value other than Reject and Replace acts as
// Preserve. Reject raises TokenizerErrorCode::InvalidUtf8 and leaves pending untouched.
std::string decodeUtf8Bytes(std::vector<std::uint8_t>& pending, InvalidUtf8Policy policy, bool final);

// The bytes an encoder tokenizes: Preserve (and any unknown policy) passes the text unchecked, the
// others decode it with final set.
std::vector<std::uint8_t> applyInvalidUtf8Policy(std::string_view text, InvalidUtf8Policy policy);

// Decoding refuses a policy value it does not know (TokenizerErrorCode::UnsupportedOption).
void checkDecodePolicy(InvalidUtf8Policy policy);

// Decodes a complete byte sequence under a decode policy, checking the policy first.
std::string decodeCompleteBytes(std::vector<std::uint8_t> bytes, InvalidUtf8Policy policy);

}  // namespace Trelvik::Core::Quelna
