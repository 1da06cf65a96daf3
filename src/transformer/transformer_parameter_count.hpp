#pragma once
// The number of weights a TransformerSpec declares (embeddings, projections and norm vectors; no
// biases), with every step checked against unsigned 64-bit overflow.

#include <cstdint>
#include <optional>

#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna {

// Adds value to accumulator; false on overflow, leaving the accumulator unchanged.
bool checkedAdd(std::uint64_t& accumulator, std::uint64_t value);

// Empty on overflow.
std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b);

// Empty when any step overflows, even where a later factor of zero would have made the count small:
// the steps run in a fixed order and the first overflow ends the count.
std::optional<std::uint64_t> countTransformerParameters(const TransformerSpec& spec);

}  // namespace Trelvik::Core::Quelna
