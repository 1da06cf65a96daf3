/*
 * Parses a number and a unit from separate tokens into whole nanoseconds. One pass sorts each
 * token into number or unit, and the number count, sign and range are judged once it ends. The
 * tokens 2.5 and us give 2.5 * 1000 = 2500.
 */
#include "jorv_artifact/model_duration.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "jorv_artifact/token_number.hpp"
#include "language/duration_units.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

std::optional<double> unitScale(std::string_view token) {
    for (const Quelna::DurationUnit& unit : Quelna::kDurationUnits) {
        if (unit.word == token) {
            return unit.nanoseconds;
        }
    }
    return std::nullopt;
}

}  // namespace

std::int64_t parseModelDuration(std::span<const std::string_view> tokens, std::string_view name,
                                bool allowZero, std::string_view prefix) {
    const std::string subject = std::string(prefix) + " duration '" + std::string(name) + "'";
    double value = 0.0;
    int numbers = 0;
    std::optional<double> scale;
    for (const std::string_view token : tokens) {
        if (const std::optional<double> number = wholeNumber(token)) {
            value = *number;
            ++numbers;
            continue;
        }
        const std::optional<double> unit = unitScale(token);
        if (!unit) {
            throw std::invalid_argument(subject + " contains unknown token '" + std::string(token) + "'");
        }
        if (scale) {
            throw std::invalid_argument(subject + " has multiple units");
        }
        scale = unit;
    }
    const bool inRange = allowZero ? value >= 0.0 : value > 0.0;
    // With allowZero and no number at all, value is still 0 and in range, so the count has to be
    // tested as well.
    if (numbers != 1 || !scale || !std::isfinite(value) || !inRange) {
        throw std::invalid_argument(subject + (allowZero ? " needs a non-negative number and explicit unit"
                                                         : " needs a positive number and explicit unit"));
    }
    const double nanoseconds = value * *scale;
    // Tested before the cast, which is undefined from 2^63 up. Doubles just below 2^63 are already
    // whole, so rounding cannot reach the limit. An infinite product is refused here too.
    if (nanoseconds >= kTwoPow63) {
        throw std::invalid_argument(subject + " exceeds model-time range");
    }
    return static_cast<std::int64_t>(std::round(nanoseconds));
}

}  // namespace Trelvik::Core::Orchestration
