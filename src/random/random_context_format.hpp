#pragma once
// Layout of the "RNDCTX1" blob a RandomContext saves, little-endian throughout: the magic, the u64
// master seed, the u32 stream count, then one record per stream sorted by name (bytewise) and index:
// u32 name length L, L name bytes, u64 index, u64 state, mode byte, u64 replay position, u64 draw
// count n, n u64 recorded draws (oldest first). A record takes 4 + L + 8 + 8 + 1 + 8 + 8 + 8n bytes.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Runtime {

// The seven characters "RNDCTX1" padded with one zero byte.
inline constexpr std::string_view kRandomContextMagic{"RNDCTX1\0", 8};

inline constexpr std::size_t kRandomContextHeaderBytes = 8 + 8 + 4;

// Bytes of a stream record besides its name and its recorded draws.
inline constexpr std::size_t kRandomStreamFixedBytes = 4 + 8 + 8 + 1 + 8 + 8;

}  // namespace Trelvik::Core::Runtime
