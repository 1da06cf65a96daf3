#pragma once
// Routes, loops and availability controllers of a JORV engine. A route names one synapse family as a
// pathway with a role, a time window and a content population, and gets its own edge group
// "route:" + name over a copy of the family's edges so its gain can be switched; a loop pairs an
// outbound route with a distinct return route over the same content; an availability controller
// gates one route. Every check throws std::invalid_argument with its message, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv_artifact/availability_controller.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct RouteRecord {
    std::string name;
    std::string synapse;        // the family
    std::uint32_t groupId = 0;  // of the edge group "route:" + name
    std::vector<Jorv::EdgeId> edges;
    std::int64_t window = 0;
    std::string role;  // "primary", "return" or "auxiliary"
    std::string content;
    std::vector<Jorv::NodeId> contentNodes;

    friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

struct LoopRecord {
    std::string name;
    std::string outbound;
    std::string returnRoute;
    std::string content;
    std::vector<Jorv::NodeId> contentNodes;

    friend bool operator==(const LoopRecord&, const LoopRecord&) = default;
};

// The route of that name, or null; the pointer lives as long as `routes` is unchanged.
const RouteRecord* findRoute(const std::vector<RouteRecord>& routes, std::string_view name);

// Adds each route's edge group to the graph.
std::vector<RouteRecord> lowerRoutes(const Quelna::RuntimeTopology& topology, Jorv::SynapseGraph& graph);
std::vector<LoopRecord> lowerLoops(const Quelna::RuntimeTopology& topology,
                                   const std::vector<RouteRecord>& routes, const Jorv::SynapseGraph& graph);
std::vector<AvailabilityController> lowerAvailability(const Quelna::RuntimeTopology& topology,
                                                      const std::vector<RouteRecord>& routes);
// Sets the closed gain of every route whose controller starts closed.
void closeInitiallyClosedRoutes(const std::vector<AvailabilityController>& controllers,
                                Jorv::SynapseGraph& graph);

}  // namespace Trelvik::Core::Orchestration
