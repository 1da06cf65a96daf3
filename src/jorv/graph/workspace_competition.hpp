#pragma once
// Workspace competition: competing coalitions of neurons and a set of broadcast targets, turned into
// ordinary synapses of a SynapseGraph. Each coalition excites itself (recurrent), inhibits every other
// coalition (lateral), drives the broadcast targets (broadcast) and hears back from them (feedback);
// the coalition that fires first then suppresses the others in the normal window loop.

#include <cstdint>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/graph/synapse_graph.hpp"

namespace Trelvik::Core::Jorv {

struct WorkspaceSpec {
    std::vector<std::vector<NodeId>> coalitions;
    double recurrentWeight = 0.0;
    double lateralWeight = 0.0;
    ModelTime recurrentDelay = 1;
    ModelTime lateralDelay = 1;
    double broadcastWeight = 0.0;
    double feedbackWeight = 0.0;
    ModelTime broadcastDelay = 1;
    ModelTime feedbackDelay = 1;
    std::vector<NodeId> broadcastTargets;
};

// The EdgeIds created for each kind of synapse, in creation order; each list is consecutive, and the
// four follow one another in this order.
struct WorkspaceEdges {
    std::vector<EdgeId> recurrent;
    std::vector<EdgeId> lateral;
    std::vector<EdgeId> broadcast;
    std::vector<EdgeId> feedback;
};

// Throws InvalidWorkspace for fewer than two coalitions, an empty coalition, a weight that is not finite
// and >= 0, or lateral inhibition onto a coalition that its recurrent support cannot carry (none, or
// less than a quarter of the inhibition).
void validateCompetition(const WorkspaceSpec& spec);

// Validates, then adds all four kinds of synapse to `graph` as one block. A failure, whether of the
// competition's own settings or of a synapse the graph refuses (InvalidSynapse), leaves the graph as it was.
WorkspaceEdges buildWorkspaceCompetition(SynapseGraph& graph, const WorkspaceSpec& spec);

}  // namespace Trelvik::Core::Jorv
