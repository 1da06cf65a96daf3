/*
 * Multiplies in double precision, rounds, and checks the range before converting back to an
 * integer.
 */
#include "jorv_artifact/scaled_duration.hpp"

#include <cmath>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {

std::int64_t scaleDuration(std::int64_t duration, double factor) {
    constexpr double kTwoPow63 = 9223372036854775808.0;
    const double product = std::round(static_cast<double>(duration) * factor);
    // The lower bound is inclusive because -2^63 itself fits; 2^63 does not.
    if (!std::isfinite(product) || product >= kTwoPow63 || product < -kTwoPow63) {
        throw std::invalid_argument("JORV sweep override scales a duration beyond the model-time range");
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace Trelvik::Core::Orchestration
