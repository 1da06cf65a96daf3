#pragma once
// Layout of the byte tokenizer file "QUELBTK1" (little-endian): magic, u16 version, u16 endian mark,
// u32 payload length, u64 stableHash64 of the payload, then the payload, which must be the canonical
// description text. So the only valid file is kByteTokenizerFileBytes long.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transformer/tokenizer/tokenizer_file_format.hpp"

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kByteTokenizerMagic{"QUELBTK1"};
inline constexpr std::uint16_t kByteTokenizerVersion = 1;
inline constexpr std::size_t kByteTokenizerHeaderBytes = 24;

inline constexpr std::string_view kCanonicalByteTokenizerText{
    "quelna-byte-tokenizer-v1;vocabulary=258;bytes=0..255;bos=256;eos=257;normalization=none;"
    "invalid_utf8=explicit;"};

inline constexpr std::size_t kByteTokenizerFileBytes =
    kByteTokenizerHeaderBytes + kCanonicalByteTokenizerText.size();

}  // namespace Trelvik::Core::Quelna
