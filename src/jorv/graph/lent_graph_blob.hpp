#pragma once
// Where a checkpoint left out the "JORVSYN1" blob of its synapse graph: most of a checkpoint's bytes,
// and the same from one checkpoint to the next while nothing changes the graph. The checkpoint holds
// the blob's length word and every byte after the blob; writing the live graph's blob at `offset`,
// while the graph still has `revision`, gives the bytes the checkpoint would have held.

#include <cstddef>
#include <cstdint>

namespace Trelvik::Core::Jorv {

struct LentGraphBlob {
    std::size_t offset = 0;  // where the blob's first byte belongs
    std::size_t bytes = 0;   // the blob's length
    std::uint64_t revision = 0;  // SynapseGraph::revision() when the checkpoint was written
};

}  // namespace Trelvik::Core::Jorv
