#pragma once
// A model-time duration written in a JORV declaration: exactly one number and one unit among ns, us,
// ms and s, in either order, as separate tokens. The result is signed 64-bit nanoseconds, rounded to
// the nearest nanosecond with halves away from zero.

#include <cstdint>
#include <span>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// `tokens` are a field's value tokens. Throws std::invalid_argument, each message beginning with
// `prefix` + " duration '" + `name` + "'": an unknown token (a lone "-" included), a second unit, not
// exactly one finite number with a unit, a negative value (or with `allowZero` cleared, a value that
// is not positive), or a product of 2^63 ns or more. Zero is tested before rounding, so 0.4 ns passes
// as positive and yields 0.
std::int64_t parseModelDuration(std::span<const std::string_view> tokens, std::string_view name,
                                bool allowZero, std::string_view prefix);

}  // namespace Trelvik::Core::Orchestration
