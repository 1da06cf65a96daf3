/*
 * Decides whether one text is acceptable for an argument; the parser calls it before storing an
 * option value or a positional. The closed set is tested first, then the numeric form, then the
 * bounds. The converted number serves only the bound comparison, and the caller keeps the text.
 */
#include "cli/cli_value.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/cli_numbers.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// The value as a double for the bound checks; nothing when it does not convert. Types without a
// numeric form count as 0.
std::optional<double> numericValue(const CliArgument& argument, std::string_view value) {
    if (argument.type == CliValueType::Integer) {
        const auto integer = parseInteger(value);
        if (integer.status != NumberStatus::Ok) {
            return std::nullopt;
        }
        // Bounds are compared as doubles, which hold integers exactly up to a magnitude of 2^53.
        return static_cast<double>(integer.value);
    }
    if (argument.type == CliValueType::Number) {
        // The whole text must be a number, so "3.5x" is refused, although a bound may carry
        // trailing text.
        const auto number = parseNumber(value, true);
        if (number.status != NumberStatus::Ok) {
            return std::nullopt;
        }
        return number.value;
    }
    return 0.0;
}

// Both ends are inclusive: bounds "1" and "10" accept 1 and 10 and refuse 0 and 11. A bound that
// cannot be read refuses the value.
bool withinBounds(const CliArgument& argument, double value) {
    if (argument.minimum) {
        const auto minimum = parseNumber(*argument.minimum, false);
        if (minimum.status != NumberStatus::Ok || value < minimum.value) {
            return false;
        }
    }
    if (argument.maximum) {
        const auto maximum = parseNumber(*argument.maximum, false);
        if (maximum.status != NumberStatus::Ok || value > maximum.value) {
            return false;
        }
    }
    return true;
}

}  // namespace

void checkCliValue(const CliArgument& argument, std::string_view value) {
    const auto& allowed = argument.allowedValues;
    // The comparison is on exact text, so "01" does not match an allowed "1" even for an integer.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        throw std::invalid_argument("invalid value '" + std::string(value) + "' for " + argument.name +
                                    " (expected " + joinStrings(allowed, ", ") + ")");
    }
    const auto numeric = numericValue(argument, value);
    // A failed conversion and a number outside the bounds share one message. Text types arrive as
    // 0 and pass, since the descriptor check permits bounds only on numeric types.
    if (!numeric || !withinBounds(argument, *numeric)) {
        throw std::invalid_argument("invalid " + std::string(valueTypeName(argument.type)) + " value '" +
                                    std::string(value) + "' for " + argument.name);
    }
}

}  // namespace Trelvik::Core::Runtime::Cli
