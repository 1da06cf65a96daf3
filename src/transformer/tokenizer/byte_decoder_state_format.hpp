#pragma once
// Layout of the saved streaming byte decoder state "BTDS1" (16 + n bytes): magic, u8 invalid-UTF-8
// policy, u8 skipSpecialTokens (0 or 1), u8 n, the n pending bytes, then the u64 little-endian
// stableHash64 of everything before it. A transformer session keeps it as its tokenizer state bytes.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kByteDecoderStateMagic{"BTDS1"};
inline constexpr std::size_t kByteDecoderPolicyOffset = 5;
inline constexpr std::size_t kByteDecoderSkipOffset = 6;
inline constexpr std::size_t kByteDecoderPendingCountOffset = 7;
inline constexpr std::size_t kByteDecoderPendingOffset = 8;
inline constexpr std::size_t kByteDecoderStateMinBytes = 16;
// The longest incomplete UTF-8 sequence.
inline constexpr std::size_t kByteDecoderMaxPending = 3;

}  // namespace Trelvik::Core::Quelna
