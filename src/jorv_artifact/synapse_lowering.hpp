#pragma once
// Synapses of a lowered JORV network: one Jorv::Synapse per topology edge, in edge order (the position
// is the EdgeId). An edge that names a synapse type takes its delay, minimum delay and polarity from that
// type's `synapse` declaration; an untyped edge keeps its own delay and is inhibitory when its weight is
// negative. The edges of each type form a family, and the graph gets one edge group per family, in name
// order, named by the type. Failures raise std::invalid_argument; the graph's own checks raise theirs.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/graph/synapse.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv_artifact/sweep_overrides.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

// Type name -> the EdgeIds of its edges in edge order; the map's order is the edge groups' order.
using SynapseFamilies = std::map<std::string, std::vector<Jorv::EdgeId>, std::less<>>;

struct LoweredSynapses {
    std::vector<Jorv::Synapse> synapses;
    SynapseFamilies families;
    // The smallest minimum delay of the typed edges; empty when no edge names a type.
    std::optional<Jorv::ModelTime> declaredMinDelay;
};

LoweredSynapses lowerSynapses(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides);

// The graph over `nodeCount` nodes with one edge group per family; `lowered` is consumed.
Jorv::SynapseGraph buildSynapseGraph(std::uint64_t nodeCount, LoweredSynapses lowered);

}  // namespace Trelvik::Core::Orchestration
