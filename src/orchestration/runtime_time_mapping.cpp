/*
 * Converts a model time to runtime time in checked integer arithmetic, so a result is either exact
 * or refused.
 */
#include "orchestration/runtime_time_mapping.hpp"

#include <limits>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {

std::int64_t mapModelTime(const RuntimeTimeMapping& mapping, std::int64_t modelTime) {
    if (mapping.numerator == 0 || mapping.denominator == 0 || mapping.modelOrigin < 0 ||
        mapping.runtimeOrigin < 0) {
        throw std::invalid_argument("time mapping ratio/origins must be non-negative");
    }
    if (modelTime < mapping.modelOrigin) {
        throw std::invalid_argument("time precedes mapping origin");
    }
    // Both are non-negative here, so the difference fits unsigned.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(modelTime) - static_cast<std::uint64_t>(mapping.modelOrigin);
    // Dividing first tests the product without computing it, and so without wrapping.
    if (elapsed > std::numeric_limits<std::uint64_t>::max() / mapping.numerator) {
        throw std::overflow_error("time mapping multiplication overflow");
    }
    const std::uint64_t ticks = mapping.numerator * elapsed;
    // With origins 1000 and 50 and ratio 3/2, time 1010 gives 30 ticks and maps to 65, while 1011
    // gives 33, which 2 does not divide, and is refused.
    if (ticks % mapping.denominator != 0) {
        throw std::invalid_argument("model time is off the declared runtime clock grid");
    }
    const std::uint64_t quotient = ticks / mapping.denominator;
    // The origin is not negative, so this subtraction cannot overflow; a quotient within it also
    // fits the signed cast below.
    const auto headroom =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - mapping.runtimeOrigin);
    if (quotient > headroom) {
        throw std::overflow_error("mapped runtime time overflow");
    }
    return mapping.runtimeOrigin + static_cast<std::int64_t>(quotient);
}

}  // namespace Trelvik::Core::Orchestration
