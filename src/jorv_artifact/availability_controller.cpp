/*
 * Works out when a controller is due and decides on each measurement whether it switches. An
 * accepted sample moves `lastSample`, from which the next due time follows, so callers alternate
 * between the two methods.
 */
#include "jorv_artifact/availability_controller.hpp"

#include <cmath>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {

std::int64_t AvailabilityController::nextSample() const {
    std::int64_t next = 0;
    if (__builtin_add_overflow(lastSample, sampleEvery, &next)) {
        throw std::invalid_argument("availability sample time overflows");
    }
    return next;
}

bool AvailabilityController::observe(std::int64_t s, double x) {
    if (!std::isfinite(x) || x < 0.0) {
        throw std::invalid_argument("availability measurement must be finite and non-negative");
    }
    if (s < lastSample) {
        throw std::invalid_argument("availability sample time moved backwards");
    }
    lastSample = s;
    // Being exactly on a threshold or between the two is no crossing; such a sample cancels a
    // pending one, and the dwell starts afresh.
    const bool beyond = open ? x < closeBelow : x > openAbove;
    if (!beyond) {
        pendingSince.reset();
        return false;
    }
    // With a dwell of 20 and a crossing first seen at 100, a sample at 110 waits and one at 120
    // passes. A dwell of 0 passes on the first sample.
    if (!pendingSince) {
        pendingSince = s;
    }
    // Differences of non-negative times cannot overflow.
    if (s - *pendingSince < dwell) {
        return false;
    }
    // The pending crossing is kept here, so dwell already served still counts once the recovery
    // has passed.
    if (!open && s - lastSwitch < recovery) {
        return false;
    }
    pendingSince.reset();
    open = !open;
    lastSwitch = s;
    transitions.push_back({s, x, open});
    return true;
}

}  // namespace Trelvik::Core::Orchestration
