#pragma once
// The size limits a caller hands to the transformer file readers, so that every count, length and size
// a file claims is bounded before anything is allocated for it. The defaults are the values this system
// passes everywhere (model loading at prepare, session restore from a runtime snapshot).

#include <cstdint>

namespace Trelvik::Core::Quelna {

struct TransformerArtifactLimits {
    // The whole file; for a model also the expected parameter count, at most maxFileBytes / 8.
    std::uint64_t maxFileBytes = 0x40000000;
    std::uint64_t maxManifestBytes = 0x1000000;
    // The byte count of each single tensor of the directory.
    std::uint64_t maxTensorBytes = 0x20000000;
    // The tensor count of the directory; for a session also its KV tensor count.
    std::uint32_t maxTensors = 100000;
    std::uint32_t maxRank = 8;
    // The rest bind session files only.
    std::uint64_t maxSessionTokens = 0x100000;
    std::uint64_t maxTokenizerStateBytes = 0x100000;
    // The running total of the KV tensors' byte counts.
    std::uint64_t maxKvCacheBytes = 0x20000000;
};

}  // namespace Trelvik::Core::Quelna
