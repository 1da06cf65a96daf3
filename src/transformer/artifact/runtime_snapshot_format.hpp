#pragma once
// Layout of the transformer runtime snapshot (little-endian): a 48-byte header of six u64 words, then
// the session file, the logits and the embedding.
//
//   0  magic "CTRT" "V1" CR LF       8  S, session file bytes     16  A, logits values
//  24  B, embedding values          32  identity byte, widened   40  stableHash64 of the descriptor
//  48  session file (S bytes), then A float32 logits, then B float32 embedding values.

#include <cstddef>
#include <cstdint>

namespace Trelvik::Core::Quelna {

inline constexpr std::uint64_t kRuntimeSnapshotMagic = 0x0A0D315654525443ULL;  // "CTRTV1\r\n"
inline constexpr std::size_t kRuntimeSnapshotHeaderBytes = 48;
inline constexpr std::size_t kRuntimeSnapshotSessionBytesAt = 8;
inline constexpr std::size_t kRuntimeSnapshotLogitsCountAt = 16;
inline constexpr std::size_t kRuntimeSnapshotEmbeddingCountAt = 24;
inline constexpr std::size_t kRuntimeSnapshotIdentityAt = 32;
inline constexpr std::size_t kRuntimeSnapshotDescriptorHashAt = 40;

}  // namespace Trelvik::Core::Quelna
