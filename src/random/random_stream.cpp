/*
 * Reduces the name to its stable hash, so streamSeedFromNameHash has only integers to combine with
 * it.
 */
#include "random/random_stream.hpp"

#include "orchestration/encoding/stable_hash.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Runtime {

std::uint64_t deriveStreamSeed(std::uint64_t master, std::string_view name, std::uint64_t index) {
    return streamSeedFromNameHash(master, Orchestration::stableHash64(name), index);
}

}  // namespace Trelvik::Core::Runtime
