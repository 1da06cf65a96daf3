#pragma once
// The [minimum, maximum] range with a starting level inside it that both homeostasis controllers keep
// their controlled value in, and the checks they share.

#include <cmath>
#include <span>

namespace Trelvik::Core::Jorv {

struct LevelRange {
    double minimum = 0.0;
    double maximum = 1.0;
    double initial = 1.0;

    // All three finite, minimum >= 0, and minimum <= initial <= maximum.
    bool valid() const {
        return std::isfinite(minimum) && std::isfinite(maximum) && std::isfinite(initial) && minimum >= 0.0 &&
               minimum <= maximum && minimum <= initial && initial <= maximum;
    }

    bool holds(double value) const { return std::isfinite(value) && value >= minimum && value <= maximum; }
};

// A smoothing rate in (0, 1] and a step size >= 0, both finite.
inline bool validRates(double alpha, double eta) {
    return std::isfinite(alpha) && alpha > 0.0 && alpha <= 1.0 && std::isfinite(eta) && eta >= 0.0;
}

inline bool allFinite(std::span<const double> values) {
    for (const double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace Trelvik::Core::Jorv
