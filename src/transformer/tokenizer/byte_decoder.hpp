#pragma once
// Streaming decoder of byte-token ids: text generation pushes each generated token and receives the
// text that became complete. A UTF-8 sequence split across pushes stays pending (at most 3 bytes)
// until it is complete; the state can be saved as a "BTDS1" record and restored later.
//
// A push either succeeds or changes nothing: it checks every id before it decodes any byte, and a
// failure (an id fault, or Reject meeting invalid or, with final, incomplete UTF-8) leaves the pending
// bytes as they were. So pending never exceeds 3 bytes and every saved state can be restored.
// A plain value owned by its user; not shared between threads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transformer/tokenizer/tokenizer_options.hpp"

namespace Trelvik::Core::Quelna {

class ByteDecoder {
public:
    // TokenizerErrorCode::UnsupportedOption "unknown invalid UTF-8 policy" for a policy above Replace.
    explicit ByteDecoder(const TokenizerDecodeOptions& options);

    // Ids 0 to 255 are bytes; 256 and 257 are dropped with skipSpecialTokens and refused without; any
    // other id is refused. Without final an incomplete sequence at the end stays pending.
    std::string push(std::span<const std::uint32_t> ids, bool final);

    bool skipSpecialTokens() const noexcept { return skipSpecialTokens_; }
    InvalidUtf8Policy invalidUtf8() const noexcept { return invalidUtf8_; }
    const std::vector<std::uint8_t>& pending() const noexcept { return pending_; }

    friend void restoreByteDecoderState(ByteDecoder& decoder, std::span<const std::uint8_t> bytes);

private:
    bool skipSpecialTokens_ = false;
    InvalidUtf8Policy invalidUtf8_ = InvalidUtf8Policy::Preserve;
    std::vector<std::uint8_t> pending_;
};

std::vector<std::uint8_t> saveByteDecoderState(const ByteDecoder& decoder);

// Takes policy, skip flag and pending bytes from the record, replacing the decoder's own options.
// Every fault is TokenizerErrorCode::InvalidArtifact and leaves the decoder unchanged.
void restoreByteDecoderState(ByteDecoder& decoder, std::span<const std::uint8_t> bytes);

}  // namespace Trelvik::Core::Quelna
