/*
 * Selects neurons by name in one scan over the topology, where a neuron's position is its node id,
 * so the result comes out ascending without a sort.
 */
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

bool selects(std::string_view reference, std::string_view name) {
    if (!name.starts_with(reference)) {
        return false;
    }
    if (name.size() == reference.size()) {
        return true;
    }
    // name is longer than reference here, so the index is in range.
    const char next = name[reference.size()];
    return next == '.' || next == '[';
}

}  // namespace

std::vector<Jorv::NodeId> resolvePopulation(std::string_view reference, const Quelna::RuntimeTopology& topology) {
    std::vector<Jorv::NodeId> nodes;
    for (std::size_t index = 0; index < topology.neurons.size(); ++index) {
        if (selects(reference, topology.neurons[index].name)) {
            nodes.push_back(index);
        }
    }
    return nodes;
}

}  // namespace Trelvik::Core::Orchestration
