/*
 * Turns a competition spec into four kinds of synapse and appends them to a graph. Validation runs
 * first and throws before any synapse is made. Two helpers then expand the coalitions into
 * separate lists of recurrent, lateral, broadcast and feedback synapses, which are joined into one
 * block and added in a single call. The first EdgeId that call returns is enough to work out the
 * ids of each list, so the order of the lists must stay the same throughout.
 */
#include "jorv/graph/workspace_competition.hpp"

#include <array>
#include <cmath>
#include <numeric>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Zero passes and means that kind of synapse is left out; NaN and the infinities fail the finite
// test.
bool usableWeight(double weight) {
    return std::isfinite(weight) && weight >= 0.0;
}

// The weight narrows from double to float here, while the balance check in validateCompetition
// works on the doubles. Fields not set here keep the defaults of Synapse.
Synapse competitionSynapse(NodeId source, NodeId target, double weight, ModelTime delay, bool inhibitory) {
    Synapse s;
    s.source = source;
    s.target = target;
    s.weight = static_cast<float>(weight);
    s.delay = delay;
    s.inhibitory = inhibitory;
    return s;
}

// The EdgeIds [first, first + count).
std::vector<EdgeId> consecutive(EdgeId first, std::size_t count) {
    std::vector<EdgeId> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// Coalitions of 3 and 2 distinct neurons, none shared, give 3*2 + 2*1 = 8 recurrent and 3*2 + 2*3
// = 12 lateral synapses when both weights are positive.
void addRecurrentAndLateral(const WorkspaceSpec& spec, std::vector<Synapse>& recurrent,
                            std::vector<Synapse>& lateral) {
    const auto& coalitions = spec.coalitions;
    for (std::size_t k = 0; k < coalitions.size(); ++k) {
        if (spec.recurrentWeight > 0.0) {
            for (const NodeId s : coalitions[k]) {
                for (const NodeId t : coalitions[k]) {
                    if (t != s) {
                        recurrent.push_back(
                            competitionSynapse(s, t, spec.recurrentWeight, spec.recurrentDelay, false));
                    }
                }
            }
        }
        // A neuron in two coalitions inhibits itself here: lateral pairs are never skipped. A NaN weight
        // would count as nonzero, but validation has refused it already.
        if (spec.lateralWeight != 0.0) {
            // Since k also runs over every coalition, each pair is visited in both directions and
            // the inhibition is mutual.
            for (std::size_t i = 0; i < coalitions.size(); ++i) {
                if (i == k) {
                    continue;
                }
                for (const NodeId s : coalitions[k]) {
                    for (const NodeId t : coalitions[i]) {
                        lateral.push_back(
                            competitionSynapse(s, t, spec.lateralWeight, spec.lateralDelay, true));
                    }
                }
            }
        }
    }
}

void addBroadcastAndFeedback(const WorkspaceSpec& spec, std::vector<Synapse>& broadcast,
                             std::vector<Synapse>& feedback) {
    for (const auto& coalition : spec.coalitions) {
        for (const NodeId s : coalition) {
            for (const NodeId t : spec.broadcastTargets) {
                // A broadcast target may itself belong to a coalition; only its pairing with
                // itself is dropped, for both directions at once.
                if (t == s) {
                    continue;
                }
                if (spec.broadcastWeight > 0.0) {
                    broadcast.push_back(
                        competitionSynapse(s, t, spec.broadcastWeight, spec.broadcastDelay, false));
                }
                if (spec.feedbackWeight > 0.0) {
                    feedback.push_back(
                        competitionSynapse(t, s, spec.feedbackWeight, spec.feedbackDelay, false));
                }
            }
        }
    }
}

}  // namespace

void validateCompetition(const WorkspaceSpec& spec) {
    if (spec.coalitions.size() < 2) {
        throw InvalidWorkspace("competition needs at least two participants");
    }
    std::uint64_t total = 0;
    for (const auto& coalition : spec.coalitions) {
        if (coalition.empty()) {
            throw InvalidWorkspace("a competing coalition has no members");
        }
        total += coalition.size();
    }
    for (const double weight :
         {spec.recurrentWeight, spec.lateralWeight, spec.broadcastWeight, spec.feedbackWeight}) {
        if (!usableWeight(weight)) {
            throw InvalidWorkspace("competition weights must be finite and >= 0");
        }
    }
    // Checks the input of one member: inhibition from every member of the other coalitions against
    // support from its own peers. Empty coalitions were refused above, so size - 1 cannot wrap.
    // With sizes 3 and 2, lateral 1.0 and recurrent 0.5, the first passes (2.0 against a limit of
    // 4.0) and the second is refused (3.0 against 2.0). A coalition of one has no support, so it
    // fails under any positive inhibition.
    for (const auto& coalition : spec.coalitions) {
        const auto size = static_cast<std::uint64_t>(coalition.size());
        const double inhibition = static_cast<double>(total - size) * spec.lateralWeight;
        const double support = static_cast<double>(size - 1) * spec.recurrentWeight;
        if (inhibition > 0.0 && (!(support > 0.0) || inhibition > 4.0 * support)) {
            throw InvalidWorkspace(
                "summed lateral inhibition lacks recurrent support or exceeds the 4x compatibility limit for "
                "winner-take-most competition");
        }
    }
}

WorkspaceEdges buildWorkspaceCompetition(SynapseGraph& graph, const WorkspaceSpec& spec) {
    validateCompetition(spec);
    WorkspaceEdges edges;
    // Entry i receives the ids of lists[i], so both arrays must name the four kinds in the same
    // order.
    const std::array<std::vector<EdgeId>*, 4> ids{&edges.recurrent, &edges.lateral, &edges.broadcast,
                                                  &edges.feedback};
    std::array<std::vector<Synapse>, 4> lists;
    addRecurrentAndLateral(spec, lists[0], lists[1]);
    addBroadcastAndFeedback(spec, lists[2], lists[3]);

    // One addition for all four lists, in their order: the graph validates every synapse before it
    // appends any, so a refused synapse in a later list cannot leave the earlier lists behind.
    std::vector<Synapse> block;
    for (const auto& list : lists) {
        block.insert(block.end(), list.begin(), list.end());
    }
    EdgeId next = graph.addSynapses(block);
    // If the block starts at EdgeId 100 with lists of 8, 12, 0 and 0, recurrent gets 100 to 107,
    // lateral 108 to 119, and the other two stay empty.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        *ids[i] = consecutive(next, lists[i].size());
        next += lists[i].size();
    }
    return edges;
}

}  // namespace Trelvik::Core::Jorv
