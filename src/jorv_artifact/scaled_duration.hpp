#pragma once
// A model-time duration multiplied by a sweep factor, rounded half away from zero. A product outside
// the signed 64-bit nanosecond range, or a factor that is not finite, is refused with
// std::invalid_argument rather than converted.

#include <cstdint>

namespace Trelvik::Core::Orchestration {

std::int64_t scaleDuration(std::int64_t duration, double factor);

}  // namespace Trelvik::Core::Orchestration
