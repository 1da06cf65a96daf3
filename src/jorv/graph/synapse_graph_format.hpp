#pragma once
// Layout of the "JORVSYN1" blob of a SynapseGraph: the magic, u64 node count, declared-minimum byte
// (0/1), int64 declared minimum delay (0 when absent), excitatory and inhibitory routing bytes, u64
// synapse count S, S synapse records in EdgeId order, then the edge-group section: its tag, u64 group
// count G and G group records in id order. Blobs written before the section existed end after the
// synapse records.
//
// Synapse record, 63 bytes: u64 source, u64 target, u32 weight bits, int64 delay, byte inhibitory,
// u32 learningKind, u64 learningReserved, int64 lastLearningUpdate, byte enabled, u32 auxIndex,
// u64 auxEdge, byte live.
// Group record: u64 name length L (> 0), L name bytes, u64 gain bits (f64), u64 member count M (> 0),
// M ascending u64 EdgeIds. The id is the record's position.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jorv/base/blob_writer.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kSynapseGraphMagic{"JORVSYN1", 8};

inline constexpr std::uint64_t kEdgeGroupSectionTag = sectionTag("BQGROUP1");

// Everything before the first synapse record.
inline constexpr std::size_t kSynapseGraphHeaderBytes = 8 + 8 + 1 + 8 + 1 + 1 + 8;

inline constexpr std::size_t kSynapseRecordBytes = 63;

// Ids run from 0 to 0xFFFFFFFE; all ones is never a group id.
inline constexpr std::uint64_t kMaxEdgeGroupCount = 0xFFFFFFFFULL;

}  // namespace Trelvik::Core::Jorv
