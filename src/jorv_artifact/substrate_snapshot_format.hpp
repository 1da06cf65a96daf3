#pragma once
// Layout of the substrate snapshot, the byte image of a whole JORV engine. Little-endian, unaligned;
// integers u64 unless signed; f64 as its IEEE-754 bits; a flag is one byte; a sized text is a u64
// length and its bytes. In order:
//   the 25-byte magic (24 characters and a zero byte); u64 N and the N-byte "JORVV1" runtime checkpoint;
//   u64 controller count and the controller records; u64 bank count and the bank records; the lineage
//   flag (1 with a lineage observer, else 0) and, after a 1, u64 L and the L-byte lineage blob.
// Controller record: sized name, sized route, open flag, pending flag, int64 pending-since (only after a
//   pending flag of 1), int64 last switch, int64 last sample, u64 T and T 17-byte transitions
//   (int64 time, f64 measurement, open flag).
// Bank record: sized name, u64 G, G f64 error estimates, G f64 precisions, route-precision flag, u64 R
//   and R 48-byte rows (u64 group, u64 word, four f64), f64 confidence state, f64 confidence,
//   confidence flag, u64 R' and R' 56-byte rows (u64 word, six f64).
// A reader accepts a snapshot that ends after the controllers (no banks, no lineage) or after the banks
// (no lineage), and, for an engine without controllers and banks, a bare runtime checkpoint.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Orchestration::SubstrateSnapshotFormat {

inline constexpr std::string_view kMagic{"QUELNA-JORV-SUBSTRATE-V1\0", 25};

inline constexpr std::size_t kTransitionBytes = 17;
inline constexpr std::size_t kRoutePrecisionRowBytes = 48;
inline constexpr std::size_t kConfidenceRowBytes = 56;

}  // namespace Trelvik::Core::Orchestration::SubstrateSnapshotFormat
