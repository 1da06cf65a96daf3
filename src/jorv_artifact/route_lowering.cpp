/*
 * Lowers routes, loops and availability controllers, checking the later ones against the routes.
 * lowerRoutes comes first: it turns a synapse family into a named route and adds a matching edge
 * group to the graph. lowerLoops and lowerAvailability then look those routes up by name through
 * findRoute. closeInitiallyClosedRoutes needs both the groups and the controllers, so it follows
 * them. Each lowering function hands the records built so far to its helper, which uses them to
 * refuse duplicates.
 */
#include "jorv_artifact/route_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeTopology;

// The message is built before the call even when the check holds, so its text must not read
// through a pointer that the same check is testing.
void require(bool holds, const std::string& message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

const Jorv::EdgeGroup* findGroup(const Jorv::SynapseGraph& graph, std::string_view name) {
    for (const Jorv::EdgeGroup& group : graph.edgeGroups()) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

// Binary search needs ascending ids, which resolvePopulation delivers.
bool contains(const std::vector<Jorv::NodeId>& sorted, Jorv::NodeId node) {
    return std::binary_search(sorted.begin(), sorted.end(), node);
}

// Whether some edge of the route has its source (or target) among the content nodes.
bool anyEndpointIn(const RouteRecord& route, const Jorv::SynapseGraph& graph, bool source, bool target) {
    // Reads contentNodes, so they must be resolved before the call. The flags choose the ends
    // examined: with both set either end will do, with source alone only sources count.
    return std::any_of(route.edges.begin(), route.edges.end(), [&](Jorv::EdgeId edge) {
        const Jorv::Synapse& synapse = graph.synapse(edge);
        return (source && contains(route.contentNodes, synapse.source)) ||
               (target && contains(route.contentNodes, synapse.target));
    });
}

// One edge with zero delay is enough to fail. An empty edge list would pass, but lowerRoute
// refuses empty families.
bool delaysPositive(const RouteRecord& route, const Jorv::SynapseGraph& graph) {
    return std::all_of(route.edges.begin(), route.edges.end(),
                       [&](Jorv::EdgeId edge) { return graph.synapse(edge).delay > 0; });
}

RouteRecord lowerRoute(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                       const std::vector<RouteRecord>& earlier, Jorv::SynapseGraph& graph) {
    RouteRecord route;
    route.name = declaration.name;
    route.synapse = readTextField(declaration, "synapse", "");
    const Jorv::EdgeGroup* family = route.synapse.empty() ? nullptr : findGroup(graph, route.synapse);
    require(family != nullptr && !family->members.empty(),
            "route '" + route.name + "' selects an unknown or empty synapse family");
    // Checked before addEdgeGroup, so a repeated route name does not add a second group under the
    // same name to the graph.
    require(findRoute(earlier, route.name) == nullptr, "route names must be unique");
    // The members are copied before the graph gains a group, and family is not used after that, so
    // a change to the graph's group list cannot affect the route.
    route.edges = family->members;
    route.groupId = graph.addEdgeGroup("route:" + route.name, route.edges);
    route.window = readDurationField(declaration, "window", 0);
    require(route.window > 0, "route '" + route.name + "' needs a positive window");
    route.role = readTextField(declaration, "role", "");
    require(route.role == "primary" || route.role == "return" || route.role == "auxiliary",
            "route role must be primary, return or auxiliary");
    route.content = readReferenceField(declaration, "content", "");
    route.contentNodes = resolvePopulation(route.content, topology);
    require(!route.contentNodes.empty(), "route '" + route.name + "' has an unresolved content population");
    // Either end counts here, whatever the role; lowerLoop applies the directed test later.
    require(anyEndpointIn(route, graph, true, true),
            "route '" + route.name + "' does not touch content in its declared direction");
    return route;
}

LoopRecord lowerLoop(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                     const std::vector<RouteRecord>& routes, const std::vector<LoopRecord>& earlier,
                     const Jorv::SynapseGraph& graph) {
    LoopRecord loop;
    loop.name = declaration.name;
    loop.outbound = readTextField(declaration, "outbound", "");
    loop.returnRoute = readTextField(declaration, "return", "");
    const RouteRecord* outbound = findRoute(routes, loop.outbound);
    const RouteRecord* back = findRoute(routes, loop.returnRoute);
    require(outbound != nullptr && back != nullptr, "loop '" + loop.name + "' references an unknown route");
    // Both pointers are known to be non-null from the check above. The role is tested on the
    // return route only, so the outbound one may have any of the three.
    require(outbound != back && back->role == "return", "loop needs a distinct route whose role is return");
    // With content nodes 4 and 5, an outbound edge from 4 to 9 and a return edge from 9 to 5
    // satisfy this; one such edge in each route is enough.
    require(anyEndpointIn(*outbound, graph, true, false) && anyEndpointIn(*back, graph, false, true),
            "loop outbound must leave content and return must enter it");
    require(delaysPositive(*back, graph), "loop return route needs positive delays");
    loop.content = readReferenceField(declaration, "content", "");
    loop.contentNodes = resolvePopulation(loop.content, topology);
    // Content is compared as the reference text that was read, and equal text means the loop and
    // both routes resolved to the same nodes.
    require(!loop.contentNodes.empty() && loop.content == outbound->content && loop.content == back->content,
            "loop content must resolve and match both routes");
    require(std::none_of(earlier.begin(), earlier.end(),
                         [&](const LoopRecord& other) { return other.name == loop.name; }),
            "loop names must be unique");
    return loop;
}

AvailabilityController lowerController(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                                       const std::vector<RouteRecord>& routes,
                                       const std::vector<AvailabilityController>& earlier) {
    AvailabilityController controller;
    controller.name = declaration.name;
    controller.route = readTextField(declaration, "route", "");
    const RouteRecord* route = findRoute(routes, controller.route);
    require(route != nullptr, "availability '" + controller.name + "' references an unknown route");
    // The route's content is the fallback population, which is why the route has to be found
    // first.
    controller.population = readReferenceField(declaration, "population", route->content);
    controller.nodes = resolvePopulation(controller.population, topology);
    require(!controller.nodes.empty(), "availability population is unresolved");
    controller.openAbove = readNumberField(declaration, "open_above", 0.0);
    controller.closeBelow = readNumberField(declaration, "close_below", 0.0);
    // The thresholds must leave a gap: opening above 10 and closing below 4 passes, equal values
    // do not. Both fall back to 0, so an absent open_above is refused, as 0 cannot exceed a
    // non-negative close_below. The finite test refuses an infinite open_above, which the
    // comparisons would accept.
    require(std::isfinite(controller.openAbove) && std::isfinite(controller.closeBelow) &&
                controller.closeBelow >= 0.0 && controller.closeBelow < controller.openAbove,
            "availability needs non-negative close_below < open_above");
    controller.openGain = readNumberField(declaration, "open_gain", 1.0);
    controller.closedGain = readNumberField(declaration, "closed_gain", 0.0);
    require(std::isfinite(controller.openGain) && std::isfinite(controller.closedGain) &&
                controller.closedGain >= 0.0 && controller.closedGain <= controller.openGain &&
                controller.openGain <= 1.0,
            "availability gains need 0 <= closed_gain <= open_gain <= 1");
    controller.dwell = readDurationField(declaration, "dwell", 0);
    controller.recovery = readDurationField(declaration, "recovery", 0);
    controller.sampleEvery = readDurationField(declaration, "sample_every", 0);
    // dwell and sample_every fall back to 0 and so must be declared, while recovery may stay 0.
    require(controller.dwell > 0 && controller.recovery >= 0 && controller.sampleEvery > 0,
            "availability needs positive dwell/sample_every and non-negative recovery");
    controller.open = readBoolField(declaration, "initial_open", true);
    for (const AvailabilityController& other : earlier) {
        require(other.name != controller.name, "availability names must be unique");
        // Keeps two controllers from setting the gain of the same route group.
        require(other.route != controller.route, "a route can have only one availability controller");
    }
    return controller;
}

}  // namespace

// Returns null when no route has the name. Otherwise the pointer refers to an element of routes
// and must not be kept once that vector grows.
const RouteRecord* findRoute(const std::vector<RouteRecord>& routes, std::string_view name) {
    const auto found = std::find_if(routes.begin(), routes.end(),
                                    [&](const RouteRecord& route) { return route.name == name; });
    return found == routes.end() ? nullptr : &*found;
}

std::vector<RouteRecord> lowerRoutes(const RuntimeTopology& topology, Jorv::SynapseGraph& graph) {
    std::vector<RouteRecord> routes;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "route")) {
        // The helper finishes before the push, so it sees the earlier routes and not its own.
        routes.push_back(lowerRoute(*declaration, topology, routes, graph));
    }
    return routes;
}

std::vector<LoopRecord> lowerLoops(const RuntimeTopology& topology, const std::vector<RouteRecord>& routes,
                                   const Jorv::SynapseGraph& graph) {
    std::vector<LoopRecord> loops;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "loop")) {
        loops.push_back(lowerLoop(*declaration, topology, routes, loops, graph));
    }
    return loops;
}

std::vector<AvailabilityController> lowerAvailability(const RuntimeTopology& topology,
                                                      const std::vector<RouteRecord>& routes) {
    std::vector<AvailabilityController> controllers;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "availability")) {
        controllers.push_back(lowerController(*declaration, topology, routes, controllers));
    }
    return controllers;
}

void closeInitiallyClosedRoutes(const std::vector<AvailabilityController>& controllers,
                                Jorv::SynapseGraph& graph) {
    for (const AvailabilityController& controller : controllers) {
        if (!controller.open) {
            // The prefix must match the one lowerRoute gives addEdgeGroup. Controllers that start
            // open are passed over and leave the gain as it is.
            graph.setNamedEdgeGroupGain("route:" + controller.route, controller.closedGain);
        }
    }
}

}  // namespace Trelvik::Core::Orchestration
