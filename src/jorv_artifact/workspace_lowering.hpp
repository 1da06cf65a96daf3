#pragma once
// Workspace competition and workspace observers of a lowered JORV network. A `workspace` declaration
// names at least two coalitions and one broadcast target over disjoint populations; the competition's
// synapses are added to the graph and named as up to four edge groups "workspace:<name>:recurrent",
// ":lateral", ":broadcast" and ":feedback" (only the non-empty ones, in that order). A
// `workspace_observer` only describes coalitions to watch and adds nothing to the graph. Failures raise
// std::invalid_argument; the competition builder raises its own errors.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct WorkspaceMember {
    std::string name;
    std::string population;  // the reference text
    std::vector<Jorv::NodeId> nodes;
};

struct Workspace {
    std::string name;
    std::vector<WorkspaceMember> coalitions;
    std::vector<WorkspaceMember> broadcastTargets;
    std::vector<Jorv::EdgeId> recurrentEdges;
    std::vector<Jorv::EdgeId> lateralEdges;
    std::vector<Jorv::EdgeId> broadcastEdges;
    std::vector<Jorv::EdgeId> feedbackEdges;
};

struct ObserverCoalition {
    std::string name;
    std::string population;
    std::vector<Jorv::NodeId> nodes;
};

struct WorkspaceObserver {
    std::string name;
    std::int64_t window = 0;  // ns
    std::int64_t step = 0;    // ns, 0 < step <= window
    double ignitionRate = 0.0;
    std::vector<ObserverCoalition> coalitions;
};

// What one workspace has taken so far; the topology is borrowed.
struct WorkspaceReadContext {
    const Quelna::RuntimeTopology& topology;
    std::set<std::string, std::less<>> names;
    std::vector<bool> taken;  // per node of the topology
};

// Reads one `coalition` or `broadcast` field; `kindWord` ("coalition" or "broadcast target") is part of
// the message for a missing name or population.
WorkspaceMember readWorkspaceDeclaration(WorkspaceReadContext& context,
                                         const Quelna::RuntimeConfigField& field, const char* kindWord);

// Adds the group only when `members` is not empty.
void addNonEmptyEdgeGroup(Jorv::SynapseGraph& graph, std::string name, std::vector<Jorv::EdgeId> members);

std::vector<Workspace> lowerWorkspaces(const Quelna::RuntimeTopology& topology, Jorv::SynapseGraph& graph);

std::vector<WorkspaceObserver> lowerWorkspaceObservers(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
