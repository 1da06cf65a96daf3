#pragma once
// Layout of the "JORVLRN1" blob of LearningControl, in order: the magic; node groups (u64 count, u32
// each); edge states (u64 count, 32-byte records); enabled groups (u64 bit count, one byte 0 or 1 per
// bit); trace log (u64 count, 96-byte records); gate list (u64 count, 16-byte records); consolidation
// queue (u64 count, u64 EdgeIds); consolidation (24 bytes: enabled byte, 7 zero bytes, int64 decay tau,
// f64 rate); group restriction byte; second flag byte; allowed groups (u64 count, u32 each); trace mode
// byte; f64 trace rate; f64 weight cap; gate enabled byte; 3 freeze flag bytes; u64 last word. The blob
// ends there. Bytes of a record that belong to no field are 0.
//
// Edge state record, 32 bytes: 0 f64 a, 8 f64 b, 16 f64 c, 24 touched byte, 25 queued byte.
// Trace record, 96 bytes: 0 u64 edge, 8 int64 time, 16 f64 previous weight, 24 f64 new weight, 32 f64
// previous b, 40 f64 new b, 48 f64 previous a, 56 f64 new a, 64 int64 presynaptic and 72 int64
// postsynaptic last spike time, 80 f64 delta, 88 rule kind byte, 89 trace kind byte.
// Gate record, 16 bytes: 0 u64 word, 8 byte.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kLearningControlMagic{"JORVLRN1", 8};

inline constexpr std::size_t kEdgeStateBytes = 32;
inline constexpr std::size_t kLearningTraceBytes = 96;
inline constexpr std::size_t kGateEntryBytes = 16;
inline constexpr std::size_t kConsolidationBytes = 24;

}  // namespace Trelvik::Core::Jorv
