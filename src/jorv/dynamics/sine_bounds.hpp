#pragma once
// Bounds of sin over an interval [theta, theta + span], for bounding an oscillatory drive over a window
// before the window runs. The end is widened by 1e-12 so that a peak the drive touches at the very end
// is never missed; away from a peak the bound is the larger (smaller) of the end values, computed with
// the same portableSin the kernel evaluates the drive with.

#include <algorithm>
#include <cmath>

#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {

// 1 for a span of a whole turn or more, or a NaN span.
inline double maxSinOver(double theta, double span) {
    using PortableMath::kHalfPi;
    using PortableMath::kTwoPi;
    if (!(span < kTwoPi)) {
        return 1.0;
    }
    const double end = theta + span + 1e-12;
    // The first point at or after theta where sin is 1.
    const double peak = std::ceil((theta - kHalfPi) / kTwoPi) * kTwoPi + kHalfPi;
    if (end >= peak) {
        return 1.0;
    }
    return std::max(portableSin(end), portableSin(theta));
}

inline double minSinOver(double theta, double span) {
    return -maxSinOver(theta + PortableMath::kPi, span);
}

}  // namespace Trelvik::Core::Jorv
