/*
 * Turns the workspace and workspace_observer declarations of a topology into plain records, and
 * adds the synapses of each workspace to the graph. For a workspace, the coalition and broadcast
 * fields are read first, against one shared record of used names and neurons. The resulting node
 * lists and the declared weights and delays then go to the competition builder, whose returned
 * edges are both registered as named groups and kept in the record. Observers follow a similar
 * path of reading and checking but never touch the graph. A failed check stops the lowering
 * through requireLowering, so later steps rely on the earlier ones having held.
 */
#include "jorv_artifact/workspace_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "jorv/base/model_time.hpp"
#include "jorv/graph/workspace_competition.hpp"
#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/lowering_check.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Jorv::millisecondsToModelTime;
using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;

// Per node of the topology, whether an earlier member took it.
bool overlaps(const std::vector<Jorv::NodeId>& nodes, const std::vector<bool>& taken) {
    // The lookup has no bounds check, so each node id must be below the neuron count that sized
    // the vector. An empty node list overlaps nothing.
    return std::any_of(nodes.begin(), nodes.end(), [&](Jorv::NodeId node) { return taken[node]; });
}

// Call this only after overlaps has returned false for the same list; marking first would make a
// member collide with itself. A node repeated within one list is simply marked twice.
void take(const std::vector<Jorv::NodeId>& nodes, std::vector<bool>& taken) {
    for (const Jorv::NodeId node : nodes) {
        taken[node] = true;
    }
}

// Translates the declaration into the builder's input. Coalitions stay separate lists in
// declaration order, because they compete with one another.
Jorv::WorkspaceSpec competitionSpec(const RuntimeConfigBlock& declaration, const Workspace& workspace) {
    Jorv::WorkspaceSpec spec;
    for (const WorkspaceMember& coalition : workspace.coalitions) {
        spec.coalitions.push_back(coalition.nodes);
    }
    spec.recurrentWeight = readNumberField(declaration, "recurrent_weight", 0.15);
    spec.lateralWeight = readNumberField(declaration, "lateral_weight", 0.35);
    spec.recurrentDelay = readDurationField(declaration, "recurrent_delay", millisecondsToModelTime(1));
    spec.lateralDelay = readDurationField(declaration, "lateral_delay", millisecondsToModelTime(1));
    spec.broadcastWeight = readNumberField(declaration, "broadcast_weight", 0.2);
    spec.feedbackWeight = readNumberField(declaration, "feedback_weight", 0.15);
    spec.broadcastDelay = readDurationField(declaration, "broadcast_delay", millisecondsToModelTime(2));
    spec.feedbackDelay = readDurationField(declaration, "feedback_delay", millisecondsToModelTime(3));
    // Broadcast targets are flattened into one list, so targets {4, 5} and {6} reach the builder
    // as {4, 5, 6}. The boundaries between them survive only in the workspace record.
    for (const WorkspaceMember& target : workspace.broadcastTargets) {
        spec.broadcastTargets.insert(spec.broadcastTargets.end(), target.nodes.begin(), target.nodes.end());
    }
    return spec;
}

// Reads the members, checks their number, builds the competition and names its edges, in that
// order. The graph is not changed until every member has been read.
Workspace lowerWorkspace(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                         Jorv::SynapseGraph& graph) {
    Workspace workspace;
    workspace.name = declaration.name;
    // The context is new for each workspace, so names and neurons must be distinct within one
    // workspace while two workspaces may share them. Coalitions and broadcast targets use the same
    // context, so they also exclude each other.
    WorkspaceReadContext context{topology, {}, std::vector<bool>(topology.neurons.size())};
    for (const RuntimeConfigField& field : declaration.fields) {
        if (field.name == "coalition") {
            workspace.coalitions.push_back(readWorkspaceDeclaration(context, field, "coalition"));
        } else if (field.name == "broadcast") {
            workspace.broadcastTargets.push_back(
                readWorkspaceDeclaration(context, field, "broadcast target"));
        }
    }
    // This check comes before the builder so that a declaration with too few members adds no
    // edges. Two coalitions and one broadcast target is the smallest accepted form.
    requireLowering(workspace.coalitions.size() >= 2 && !workspace.broadcastTargets.empty(),
                    "workspace needs at least two coalitions and one broadcast target");
    Jorv::WorkspaceEdges edges =
        Jorv::buildWorkspaceCompetition(graph, competitionSpec(declaration, workspace));
    const std::string prefix = "workspace:" + workspace.name + ":";
    // Each edge list is copied into its group here and moved into the record only afterwards.
    // Moving first would leave nothing to register, and the group would be skipped without an
    // error.
    addNonEmptyEdgeGroup(graph, prefix + "recurrent", edges.recurrent);
    addNonEmptyEdgeGroup(graph, prefix + "lateral", edges.lateral);
    addNonEmptyEdgeGroup(graph, prefix + "broadcast", edges.broadcast);
    addNonEmptyEdgeGroup(graph, prefix + "feedback", edges.feedback);
    workspace.recurrentEdges = std::move(edges.recurrent);
    workspace.lateralEdges = std::move(edges.lateral);
    workspace.broadcastEdges = std::move(edges.broadcast);
    workspace.feedbackEdges = std::move(edges.feedback);
    return workspace;
}

// Checks the scalar settings before the coalitions. The taken vector is local, so coalitions are
// disjoint within one observer while separate observers may watch the same neurons.
WorkspaceObserver lowerObserver(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology) {
    WorkspaceObserver observer;
    observer.name = declaration.name;
    // The zeros passed to these reads are themselves out of range, so a setting that comes back as
    // zero is refused by the check below.
    observer.window = readDurationField(declaration, "window", 0);
    observer.step = readDurationField(declaration, "step", 0);
    observer.ignitionRate = readNumberField(declaration, "ignition_rate", 0.0);
    // With a window of 20, a step of 5 or 20 passes and a step of 25 fails. The finite test is
    // needed for infinity, which would pass the comparison with zero.
    requireLowering(!observer.name.empty() && observer.window > 0 && observer.step > 0 &&
                        observer.step <= observer.window && std::isfinite(observer.ignitionRate) &&
                        observer.ignitionRate > 0.0,
                    "workspace_observer needs a name, positive step <= window and positive ignition_rate");
    std::set<std::string, std::less<>> names;
    std::set<std::string, std::less<>> populations;
    std::vector<bool> taken(topology.neurons.size());
    for (const RuntimeConfigField* field : fieldsNamed(declaration, "coalition")) {
        ObserverCoalition coalition;
        coalition.name = field->values.empty() ? std::string() : field->values.front();
        coalition.population = readNestedReference(*field, "population", "");
        coalition.nodes = resolvePopulation(coalition.population, topology);
        requireLowering(!coalition.name.empty() && !coalition.nodes.empty(),
                        "workspace_observer coalition needs a name and resolved population");
        // Populations are compared here by their reference text. Two different texts that resolve
        // to shared neurons pass this check and are caught by the overlap check that follows.
        requireLowering(
            names.insert(coalition.name).second && populations.insert(coalition.population).second,
            "workspace_observer coalitions need unique names and populations");
        requireLowering(!overlaps(coalition.nodes, taken),
                        "workspace_observer coalition populations overlap");
        take(coalition.nodes, taken);
        // The coalition is moved away last, because the checks and the marking above still need
        // its node list.
        observer.coalitions.push_back(std::move(coalition));
    }
    requireLowering(observer.coalitions.size() >= 2, "workspace_observer needs at least two coalitions");
    return observer;
}

}  // namespace

// All checks come before the two updates of the context, so a refused field leaves the context as
// it was. The caller decides by its choice of context which members must be distinct from each
// other.
WorkspaceMember readWorkspaceDeclaration(WorkspaceReadContext& context, const RuntimeConfigField& field,
                                         const char* kindWord) {
    WorkspaceMember member;
    const std::vector<std::string_view> label = valueTokens(field);
    // The tokens are views, so the name is copied into a string that the member owns. A field
    // without tokens gives an empty name, which the check below refuses.
    member.name = label.empty() ? std::string() : std::string(label.front());
    member.population = readNestedReference(field, "population", "");
    member.nodes = resolvePopulation(member.population, context.topology);
    requireLowering(!member.name.empty() && !member.nodes.empty(),
                    std::string("workspace ") + kindWord + " needs a name and resolved population");
    requireLowering(!context.names.contains(member.name),
                    "workspace coalition and broadcast names must be unique");
    requireLowering(!overlaps(member.nodes, context.taken),
                    "workspace coalition and broadcast populations must not overlap");
    context.names.insert(member.name);
    take(member.nodes, context.taken);
    return member;
}

// Takes both arguments by value: a caller that still needs its list passes it as it is and pays
// for a copy.
void addNonEmptyEdgeGroup(Jorv::SynapseGraph& graph, std::string name, std::vector<Jorv::EdgeId> members) {
    if (!members.empty()) {
        graph.addEdgeGroup(std::move(name), std::move(members));
    }
}

std::vector<Workspace> lowerWorkspaces(const RuntimeTopology& topology, Jorv::SynapseGraph& graph) {
    std::vector<Workspace> workspaces;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "workspace")) {
        const bool repeated =
            std::any_of(workspaces.begin(), workspaces.end(),
                        [&](const Workspace& earlier) { return earlier.name == declaration->name; });
        // The name is checked before lowering because it becomes part of the edge group names. A
        // repeated workspace is therefore refused before it adds edges or reuses a group name.
        requireLowering(!declaration->name.empty() && !repeated,
                        "workspace names must be non-empty and unique");
        workspaces.push_back(lowerWorkspace(*declaration, topology, graph));
    }
    return workspaces;
}

// The repeated name is looked for after lowering, unlike for workspaces, which costs nothing
// because an observer leaves no trace in the graph. An empty name has already been refused by
// lowerObserver.
std::vector<WorkspaceObserver> lowerWorkspaceObservers(const RuntimeTopology& topology) {
    std::vector<WorkspaceObserver> observers;
    for (const RuntimeConfigBlock* declaration : declarationsOfKind(topology, "workspace_observer")) {
        WorkspaceObserver observer = lowerObserver(*declaration, topology);
        const bool repeated =
            std::any_of(observers.begin(), observers.end(),
                        [&](const WorkspaceObserver& earlier) { return earlier.name == observer.name; });
        requireLowering(!repeated, "workspace_observer names must be unique");
        observers.push_back(std::move(observer));
    }
    return observers;
}

}  // namespace Trelvik::Core::Orchestration
