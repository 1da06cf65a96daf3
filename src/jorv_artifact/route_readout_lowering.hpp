#pragma once
// The declarations lowered over the routes: counterfactual readouts (at least two center routes, each
// with the routes occupying it, read over a population and a window with a capacity credit), temporal
// banks (at least two routes as entries with lags and spike readouts, each tied to a prediction error
// channel) and, once the runtime exists, the banks' homeostasis objects and the lineage observer.
// Every check throws std::invalid_argument with its message, in declaration order.

#include <cstdint>
#include <string>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv_artifact/route_lowering.hpp"
#include "jorv_artifact/temporal_bank.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct JorvArtifactRuntime;

struct CounterfactualReadout {
    std::string name;
    std::vector<std::string> centers;                 // route names
    std::vector<std::vector<std::string>> occupancy;  // per center, the occupying routes
    std::vector<Jorv::NodeId> readoutNodes;
    double scale = 1.0;
    double bias = 0.0;
    double minimum = 0.0;
    double maximum = 1.0;
    double capacity = 0.55;
    double capacityExponent = 4.0;
    double minimumAvailability = 0.01;
    double contributionFloor = 0.0001;
    double creditBudget = 1.0;
    std::int64_t window = 0;

    friend bool operator==(const CounterfactualReadout&, const CounterfactualReadout&) = default;
};

std::vector<CounterfactualReadout> lowerCounterfactualReadouts(const Quelna::RuntimeTopology& topology,
                                                               const std::vector<RouteRecord>& routes);
std::vector<TemporalBank> lowerTemporalBanks(const Quelna::RuntimeTopology& topology,
                                             const std::vector<RouteRecord>& routes);
// For each bank: its entries' prediction channels, a route-precision and a confidence homeostasis.
void attachBankHomeostasis(JorvArtifactRuntime& artifact);
// The declared lineage observer, set as the runtime's spike observer; nothing without a declaration.
void attachLineage(const Quelna::RuntimeTopology& topology, const std::vector<RouteRecord>& routes,
                   JorvArtifactRuntime& artifact);

}  // namespace Trelvik::Core::Orchestration
