#pragma once
// A hysteresis controller over one route: the engine samples its population's clearance every
// `sampleEvery` and switches the route's edge group between `openGain` and `closedGain` once a crossing
// of the threshold has lasted `dwell` (and, to reopen, `recovery` has passed since the last switch).
// The lowering fills and validates the configuration; the state members below it change only in
// observe and when a substrate snapshot is restored. A plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Trelvik::Core::Orchestration {

struct AvailabilityTransition {
    std::int64_t time = 0;
    double measurement = 0.0;
    bool open = false;

    friend bool operator==(const AvailabilityTransition&, const AvailabilityTransition&) = default;
};

struct AvailabilityController {
    std::string name;
    std::string route;       // the controller gates the edge group "route:" + route
    std::string population;  // reference text of the measured population
    std::vector<std::uint64_t> nodes;
    double openAbove = 0.0;   // a closed controller opens on measurements strictly above
    double closeBelow = 0.0;  // an open controller closes on measurements strictly below
    double openGain = 1.0;
    double closedGain = 0.0;
    std::int64_t dwell = 0;
    std::int64_t recovery = 0;
    std::int64_t sampleEvery = 0;

    bool open = true;
    std::optional<std::int64_t> pendingSince;  // first sample of the current crossing
    std::int64_t lastSwitch = 0;
    std::int64_t lastSample = 0;
    std::vector<AvailabilityTransition> transitions;  // one per switch, never trimmed

    // The time of the next sample; std::invalid_argument "availability sample time overflows" when it
    // lies beyond the 64-bit range.
    std::int64_t nextSample() const;
    // Takes the sample x at s and returns whether the controller switched. Throws
    // std::invalid_argument "availability measurement must be finite and non-negative" and
    // "availability sample time moved backwards", changing nothing.
    bool observe(std::int64_t s, double x);
};

}  // namespace Trelvik::Core::Orchestration
