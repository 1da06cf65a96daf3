#pragma once
// The options of encode and decode. Every field is one byte so that callers can carry values this
// build does not know: encoding treats an unknown invalid-UTF-8 policy as Preserve, decoding refuses it.

#include <cstdint>

namespace Trelvik::Core::Quelna {

enum class InvalidUtf8Policy : std::uint8_t {
    Preserve = 0,  // keep the offending bytes as they are
    Reject = 1,    // fail with TokenizerErrorCode::InvalidUtf8
    Replace = 2,   // write U+FFFD (EF BF BD) in their place
};

enum class ChatMarkerMode : std::uint8_t {
    Plain = 0,        // marker texts are ordinary text
    ModelText = 1,    // marker texts become control ids; a runtime-only marker is refused
    RuntimeText = 2,  // every marker text becomes its control id
};

struct TokenizerEncodeOptions {
    std::uint8_t addBos = 0;
    std::uint8_t addEos = 0;
    std::uint8_t normalization = 0;  // 0 (none) is the only supported value
    InvalidUtf8Policy invalidUtf8 = InvalidUtf8Policy::Preserve;
    ChatMarkerMode chatMarkers = ChatMarkerMode::Plain;  // read by the chat tokenizer only
};

struct TokenizerDecodeOptions {
    std::uint8_t skipSpecialTokens = 0;  // drop bos, eos and chat control ids instead of failing
    InvalidUtf8Policy invalidUtf8 = InvalidUtf8Policy::Preserve;
};

}  // namespace Trelvik::Core::Quelna
