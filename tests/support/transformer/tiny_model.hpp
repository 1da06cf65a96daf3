#pragma once
// Small transformer specs and reproducible random weights for the tests of the forward pass.

#include <cstdint>

#include "transformer/dense_tensor.hpp"
#include "transformer/transformer_spec.hpp"
#include "transformer/transformer_weights.hpp"

namespace Trelvik::Core::Quelna::Testing {

struct TinyShape {
    std::uint32_t vocabulary = 11;
    std::uint32_t context = 8;
    std::uint32_t layers = 2;
    std::uint32_t queryHeads = 4;
    std::uint32_t kvHeads = 2;
    std::uint32_t headDim = 4;
    std::uint32_t ffnDim = 6;
    TransformerFeedForward feedForward = TransformerFeedForward::SwiGlu;
    bool tied = false;
};

// A valid spec: one token_ids input and one logits output.
TransformerSpec tinySpec(const TinyShape& shape = {});

// Every value uniform in [-scale, scale) from a splitmix64 stream of the seed; binary32 values when
// narrow is set, else binary64 values that binary32 cannot hold.
void fillRandom(DenseTensor& tensor, std::uint64_t seed, double scale, bool narrow);

// Weights of the spec's shapes: matrices random around zero, norm vectors random around one.
TransformerWeights tinyWeights(const TransformerSpec& spec, std::uint64_t seed, bool narrow);

}  // namespace Trelvik::Core::Quelna::Testing
