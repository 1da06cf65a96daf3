#pragma once
// The runtime engine snapshot "CORTENG1": the engine's statistics, then the runtime's own snapshot
// bytes to the end of the blob (no length prefix). Little-endian:
//   0  8  magic "CORTENG1"
//   8  8  lastModelTime (unsigned on disk; 2^63 and above is refused)
//  16  8  executions
//  24  8  inputs
//  32  8  outputs
//  40  .  runtime snapshot

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orchestration/engine_records.hpp"

namespace Trelvik::Core::Orchestration {

inline constexpr std::string_view kRuntimeEngineSnapshotMagic{"CORTENG1", 8};
inline constexpr std::size_t kRuntimeEngineSnapshotHeaderBytes = 40;

std::vector<std::uint8_t> encodeRuntimeEngineSnapshot(const EngineStatistics& statistics,
                                                      std::span<const std::uint8_t> runtimeSnapshot);

struct DecodedRuntimeEngineSnapshot {
    EngineStatistics statistics;
    std::span<const std::uint8_t> runtimeSnapshot;  // points into the decoded bytes
};

// std::invalid_argument "invalid runtime engine snapshot" (shorter than the header), "runtime engine
// snapshot magic mismatch" or "runtime engine snapshot time overflow".
DecodedRuntimeEngineSnapshot decodeRuntimeEngineSnapshot(std::span<const std::uint8_t> bytes);

}  // namespace Trelvik::Core::Orchestration
