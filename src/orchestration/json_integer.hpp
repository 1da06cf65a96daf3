#pragma once
// A JSON number read as an integer of a given type, for every reader of a user's JSON. The library's
// own conversions would wrap -1 to 2^64 - 1, take 1.5 as 1 and cast 1e30 without a defined result, so
// the number's kind is looked at and a float is range-checked before it is converted. Whether a float
// counts at all is the caller's rule, and each caller keeps its own message for a refused value.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace Trelvik::Core::Orchestration {

enum class JsonFloat {
    Refused,              // only integers count: 5.0 is refused
    Whole,                // a float counts when it is a whole number: 5.0 is 5, 5.5 is refused
    TruncatedTowardZero,  // a float's fraction is dropped first: 5.9 is 5, -0.5 is 0
};

// The value when it is a number that lies in Integer's range under the float rule; none for anything
// else (booleans, strings and other kinds included).
template <std::integral Integer>
std::optional<Integer> jsonInteger(const nlohmann::json& value, JsonFloat floats) {
    constexpr Integer kMin = std::numeric_limits<Integer>::min();
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(kMax)) {
            return std::nullopt;
        }
        return static_cast<Integer>(number);
    }
    if (value.is_number_integer()) {  // a negative integer
        const std::int64_t number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Integer>) {
            return std::nullopt;
        } else {
            if (number < static_cast<std::int64_t>(kMin)) {
                return std::nullopt;
            }
            return static_cast<Integer>(number);
        }
    }
    if (!value.is_number_float() || floats == JsonFloat::Refused) {
        return std::nullopt;
    }
    double number = value.get<double>();
    if (floats == JsonFloat::TruncatedTowardZero) {
        number = std::trunc(number);
    }
    // kMax + 1 is a power of two, exact as a double; it is the first value past the range.
    const double limit = std::ldexp(1.0, std::numeric_limits<Integer>::digits);
    if (!std::isfinite(number) || std::floor(number) != number || number < static_cast<double>(kMin) ||
        number >= limit) {
        return std::nullopt;
    }
    return static_cast<Integer>(number);
}

}  // namespace Trelvik::Core::Orchestration
