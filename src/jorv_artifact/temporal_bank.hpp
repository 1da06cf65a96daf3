#pragma once
// A group of routes read as one temporal bank: each entry ties a route, a lag and a spike readout to a
// prediction error channel. The artifact runtime keeps beside each bank a route-precision and a
// confidence homeostasis over the runtime's prediction subsystem. A plain value.

#include <cstdint>
#include <string>
#include <vector>

#include "jorv/dynamics/confidence_homeostasis.hpp"
#include "jorv/dynamics/route_precision_homeostasis.hpp"

namespace Trelvik::Core::Orchestration {

struct TemporalBankEntry {
    std::string name;
    std::string route;
    std::string errorChannel;
    std::uint64_t channelIndex = 0;  // of the prediction channel named errorChannel, once the runtime exists
    std::int64_t lag = 0;
    std::int64_t readoutWindow = 0;
    std::vector<std::uint64_t> readoutNodes;
    double scale = 0.01;
    double bias = 0.0;
    double minimum = 0.0;
    double maximum = 1.0;
};

struct TemporalBank {
    std::string name;
    std::int64_t validWindow = 0;
    std::int64_t staleAfter = 0;
    Jorv::RoutePrecisionParameters precision;
    Jorv::ConfidenceParameters confidence;
    std::vector<TemporalBankEntry> entries;
};

}  // namespace Trelvik::Core::Orchestration
