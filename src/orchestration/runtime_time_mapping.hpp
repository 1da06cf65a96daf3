#pragma once
// Maps a model time (nanoseconds) onto a runtime's clock grid: runtimeOrigin + (t - modelOrigin) *
// numerator / denominator, exactly. Pure function; every refusal is an exception.

#include <cstdint>

#include "orchestration/runtime_mapping.hpp"

namespace Trelvik::Core::Orchestration {

// std::invalid_argument for a zero ratio term, a negative origin, a time before the model origin or a
// time off the grid; std::overflow_error when the product or the result leaves its range.
std::int64_t mapModelTime(const RuntimeTimeMapping& mapping, std::int64_t modelTime);

}  // namespace Trelvik::Core::Orchestration
