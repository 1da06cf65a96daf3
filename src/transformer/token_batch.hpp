#pragma once
// Rows of token ids, the input of the forward pass and of the KV-cache step.

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Quelna {

struct TransformerTokenBatch {
    std::uint64_t batch = 0;            // rows B
    std::uint64_t width = 0;            // positions per row T
    std::vector<std::uint32_t> tokens;  // B * T ids, row-major
    // Empty: every row uses all T positions; else one length per row. Positions at or past a row's
    // length are padding, never checked nor read.
    std::vector<std::uint64_t> lengths;
};

}  // namespace Trelvik::Core::Quelna
