#pragma once
// Constants of the "QUELCTS1" transformer session file (in the transformer artifact container): its
// magic, its single version and the names of its tensors. Stored session files depend on them.
//
// Directory, in order and laid out back to back in the payload: "input_tokens" (UInt32 [n]),
// "tokenizer_state" (UInt8 [s]), then "kv.<j>" (Float64, the shape of KV tensor j) for each KV tensor,
// j in decimal without leading zeros. The manifest tail after the directory: model checksum, numeric
// policy (the spec hash again), position, random state, draws, n, s (u64 each), KV tensor count (u32).

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Quelna {

inline constexpr std::string_view kSessionFileMagic = "QUELCTS1";
inline constexpr std::uint16_t kSessionFileVersion = 1;

inline constexpr std::string_view kSessionInputTokensName = "input_tokens";
inline constexpr std::string_view kSessionTokenizerStateName = "tokenizer_state";
inline constexpr std::string_view kSessionKvNamePrefix = "kv.";

// Directory entries before the first KV tensor.
inline constexpr std::uint64_t kSessionFixedEntries = 2;

}  // namespace Trelvik::Core::Quelna
