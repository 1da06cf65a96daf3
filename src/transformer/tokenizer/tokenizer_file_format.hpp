#pragma once
// What the tokenizer files share with the transformer files: the u16 endian mark after the 8-byte
// magic, written as the bytes 45 4C.

#include <cstdint>

namespace Trelvik::Core::Quelna {

inline constexpr std::uint16_t kTokenizerEndianMark = 0x4C45;

}  // namespace Trelvik::Core::Quelna
