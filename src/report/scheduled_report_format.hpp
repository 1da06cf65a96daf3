#pragma once
// The labels a scheduled report delivery carries, and the layout of the scheduled report engine's
// snapshot. Little-endian; strings are a u32 byte length and the bytes, counts and statistics u64,
// modality values the 4 bytes of their binary32 pattern:
//   u32 magic length (25), magic, u64 inner snapshot length, inner snapshot,
//   own statistics: i64 last model time, u64 executions, inputs, outputs,
//   u64 queued count, queued deliveries ascending by work label:
//       connection, work label, message label, i64 source state time, i64 expires at, u64 M, M floats
//   u64 record count, execution records in commit order:
//       u64 transition, i64 time, u8 consumed flag [u64 epoch, u64 sequence],
//       u8 digest flag [u64 digest], u64 P, P u64 produced digests
//   u64 outcome count, outcomes in commit order: u64 transition, i64 time, work label, u8 expired (0/1)
// Nothing follows the last outcome.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Orchestration::ScheduledReportFormat {

inline constexpr std::string_view kMagic{"QUELNA-SCHEDULED-REPORT-3"};
inline constexpr std::uint32_t kMagicLength = 25;
static_assert(kMagic.size() == kMagicLength);

// Work label "public-report:<proposal id>"; message label "report:<proposal id>:<evidence hash>".
inline constexpr std::string_view kWorkLabelPrefix{"public-report:"};
inline constexpr std::string_view kMessageLabelPrefix{"report:"};
// The second label of a delivery's publication when the engine is given none.
inline constexpr std::string_view kDefaultDeliveryIdentity{"public-report"};

// The queue capacity the transformer factory gives every scheduled report engine.
inline constexpr std::uint64_t kQueueCapacity = 1024;

}  // namespace Trelvik::Core::Orchestration::ScheduledReportFormat
