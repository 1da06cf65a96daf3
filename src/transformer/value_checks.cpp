#include "transformer/value_checks.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Trelvik::Core::Quelna {
namespace {

// Halfway between the largest binary32 value and 2^128: from here on, round to nearest gives infinity.
constexpr double kBinary32OverflowThreshold = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103

double checked(double value, bool fullPrecision, const char* message) {
    if (!std::isfinite(value)) {
        throw std::domain_error(message);
    }
    return fullPrecision ? value : roundToBinary32(value);
}

}  // namespace

double roundToBinary32(double value) noexcept {
    // A double-to-float conversion outside the float range is undefined in C++, so that case is decided
    // here; inside it the conversion rounds to nearest even.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        const double limit = std::fabs(value) >= kBinary32OverflowThreshold
                                 ? std::numeric_limits<double>::infinity()
                                 : double{std::numeric_limits<float>::max()};
        return std::copysign(limit, value);
    }
    return static_cast<double>(static_cast<float>(value));
}

double checkedForwardValue(double value, bool fullPrecision) {
    return checked(value, fullPrecision, "transformer forward produced NaN/Inf");
}

double checkedOperatorValue(double value, bool fullPrecision) {
    return checked(value, fullPrecision, "transformer operator produced NaN/Inf");
}

double checkedCachedValue(double value, bool fullPrecision) {
    return checked(value, fullPrecision, "cached transformer produced NaN/Inf");
}

}  // namespace Trelvik::Core::Quelna
