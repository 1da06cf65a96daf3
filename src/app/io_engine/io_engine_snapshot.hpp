#pragma once
// The artifact I/O engine's snapshot: its statistics as exactly 32 little-endian bytes, in the order
// lastModelTime (signed), executions, inputs, outputs, 8 bytes each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/engine_records.hpp"

namespace Trelvik::Core::Orchestration {

inline constexpr std::size_t kIoEngineSnapshotSize = 32;

inline std::vector<std::uint8_t> encodeIoEngineSnapshot(const EngineStatistics& statistics) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kIoEngineSnapshotSize);
    appendLe64(bytes, static_cast<std::uint64_t>(statistics.lastModelTime));
    appendLe64(bytes, statistics.executions);
    appendLe64(bytes, statistics.inputs);
    appendLe64(bytes, statistics.outputs);
    return bytes;
}

// Nothing for any length but 32.
inline std::optional<EngineStatistics> decodeIoEngineSnapshot(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kIoEngineSnapshotSize) {
        return std::nullopt;
    }
    const auto field = [&](std::size_t index) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(bytes[index * 8 + i]) << (8 * i);
        }
        return value;
    };
    return EngineStatistics{static_cast<std::int64_t>(field(0)), field(1), field(2), field(3)};
}

}  // namespace Trelvik::Core::Orchestration
