#pragma once
// Layout of the "JORVBKT1" blob of a BucketEventStore: the magic, int64 d_min, u64 bucket count,
// int64 cursor, started byte (0/1), u64 next sequence, u64 live event count E, then E 64-byte event
// records sorted by (time, handle). Only live events are written.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kEventStoreMagic{"JORVBKT1", 8};

inline constexpr std::size_t kEventStoreHeaderBytes = 8 + 8 + 8 + 8 + 1 + 8 + 8;

}  // namespace Trelvik::Core::Jorv
