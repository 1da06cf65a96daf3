/*
 * Packs an engine's statistics and its runtime's snapshot bytes into one blob and takes such a
 * blob apart again. Both directions use the same fixed offsets, so a change to one must be made in
 * the other; the decoder checks length, magic and time before it fills in a result.
 */
#include "orchestration/runtime_engine_snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Orchestration {

std::vector<std::uint8_t> encodeRuntimeEngineSnapshot(const EngineStatistics& statistics,
                                                      std::span<const std::uint8_t> runtimeSnapshot) {
    std::vector<std::uint8_t> out(kRuntimeEngineSnapshotHeaderBytes + runtimeSnapshot.size());
    std::memcpy(out.data(), kRuntimeEngineSnapshotMagic.data(), kRuntimeEngineSnapshotMagic.size());
    // A negative time would wrap to 2^63 or more here, for example -1 to 2^64 - 1, and the decoder
    // refuses such a blob.
    storeLe64(out.data() + 8, static_cast<std::uint64_t>(statistics.lastModelTime));
    storeLe64(out.data() + 16, statistics.executions);
    storeLe64(out.data() + 24, statistics.inputs);
    storeLe64(out.data() + 32, statistics.outputs);
    std::copy(runtimeSnapshot.begin(), runtimeSnapshot.end(),
              out.begin() + kRuntimeEngineSnapshotHeaderBytes);
    return out;
}

DecodedRuntimeEngineSnapshot decodeRuntimeEngineSnapshot(std::span<const std::uint8_t> bytes) {
    // Must come first: the magic comparison and the loads below read fixed offsets without a bound
    // of their own. Exactly 40 bytes is accepted and gives an empty runtime snapshot.
    if (bytes.size() < kRuntimeEngineSnapshotHeaderBytes) {
        throw std::invalid_argument("invalid runtime engine snapshot");
    }
    if (!std::equal(kRuntimeEngineSnapshotMagic.begin(), kRuntimeEngineSnapshotMagic.end(), bytes.begin(),
                    [](char expected, std::uint8_t actual) {
                        return static_cast<std::uint8_t>(expected) == actual;
                    })) {
        throw std::invalid_argument("runtime engine snapshot magic mismatch");
    }
    const std::uint64_t lastModelTime = loadLe64(bytes.data() + 8);
    if (lastModelTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("runtime engine snapshot time overflow");
    }
    DecodedRuntimeEngineSnapshot decoded;
    decoded.statistics.lastModelTime = static_cast<std::int64_t>(lastModelTime);
    decoded.statistics.executions = loadLe64(bytes.data() + 16);
    decoded.statistics.inputs = loadLe64(bytes.data() + 24);
    decoded.statistics.outputs = loadLe64(bytes.data() + 32);
    decoded.runtimeSnapshot = bytes.subspan(kRuntimeEngineSnapshotHeaderBytes);
    return decoded;
}

}  // namespace Trelvik::Core::Orchestration
