#include "orchestration/runtime_engine_snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {
namespace {

void writeLe64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t readLe64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

}  // namespace

std::vector<std::uint8_t> encodeRuntimeEngineSnapshot(const EngineStatistics& statistics,
                                                      std::span<const std::uint8_t> runtimeSnapshot) {
    std::vector<std::uint8_t> out(kRuntimeEngineSnapshotHeaderBytes + runtimeSnapshot.size());
    std::memcpy(out.data(), kRuntimeEngineSnapshotMagic.data(), kRuntimeEngineSnapshotMagic.size());
    writeLe64(out, 8, static_cast<std::uint64_t>(statistics.lastModelTime));
    writeLe64(out, 16, statistics.executions);
    writeLe64(out, 24, statistics.inputs);
    writeLe64(out, 32, statistics.outputs);
    std::copy(runtimeSnapshot.begin(), runtimeSnapshot.end(),
              out.begin() + kRuntimeEngineSnapshotHeaderBytes);
    return out;
}

DecodedRuntimeEngineSnapshot decodeRuntimeEngineSnapshot(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kRuntimeEngineSnapshotHeaderBytes) {
        throw std::invalid_argument("invalid runtime engine snapshot");
    }
    if (!std::equal(kRuntimeEngineSnapshotMagic.begin(), kRuntimeEngineSnapshotMagic.end(), bytes.begin(),
                    [](char expected, std::uint8_t actual) {
                        return static_cast<std::uint8_t>(expected) == actual;
                    })) {
        throw std::invalid_argument("runtime engine snapshot magic mismatch");
    }
    const std::uint64_t lastModelTime = readLe64(bytes, 8);
    if (lastModelTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("runtime engine snapshot time overflow");
    }
    DecodedRuntimeEngineSnapshot decoded;
    decoded.statistics.lastModelTime = static_cast<std::int64_t>(lastModelTime);
    decoded.statistics.executions = readLe64(bytes, 16);
    decoded.statistics.inputs = readLe64(bytes, 24);
    decoded.statistics.outputs = readLe64(bytes, 32);
    decoded.runtimeSnapshot = bytes.subspan(kRuntimeEngineSnapshotHeaderBytes);
    return decoded;
}

}  // namespace Trelvik::Core::Orchestration
