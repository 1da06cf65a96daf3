#pragma once
// Layout of the subword tokenizer file "QUELSUB2" (little-endian): magic, u16 version, u16 endian mark,
// u32 merge count n, u32 payload length, u64 stableHash64 of the payload, then the payload: n merge
// records back to back in id order, each u32 left, u32 right, u32 L (at least 2) and the L merged bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transformer/tokenizer/tokenizer_file_format.hpp"

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kSubwordTokenizerMagic{"QUELSUB2"};
inline constexpr std::uint16_t kSubwordTokenizerVersion = 2;
inline constexpr std::size_t kSubwordTokenizerHeaderBytes = 28;
inline constexpr std::size_t kSubwordMergeRecordHeaderBytes = 12;
inline constexpr std::uint32_t kSubwordMinMergeBytes = 2;
// Keeps the vocabulary, n + 258, at most 1048576.
inline constexpr std::uint32_t kSubwordMaxMerges = 1048318;

}  // namespace Trelvik::Core::Quelna
