#pragma once
// Source text in, lowered network out: how the topology builder's tests reach it. `lowerSource` parses
// the text, builds the named network with the given seed and declaration directory, and keeps the
// warnings; `edgesFrom` lists the (source, target) pairs of a topology for compact expectations.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "language/topology_builder.hpp"
#include "parse_source.hpp"

namespace Trelvik::Core::Quelna::Testing {

struct Lowered {
    RuntimeTopology topology;
    std::vector<std::string> warnings;
};

inline Lowered lowerSource(std::string source, const std::string& network = "net", std::uint32_t seed = 0,
                           std::string directory = {}) {
    const Program program = parseSource(std::move(source));
    TopologyBuilder builder(program, seed, std::move(directory));
    Lowered lowered;
    lowered.topology = builder.buildNetwork(network, lowered.warnings);
    return lowered;
}

inline std::vector<std::pair<std::int32_t, std::int32_t>> edgesFrom(const RuntimeTopology& topology) {
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (const TopologyEdge& edge : topology.edges) {
        pairs.emplace_back(edge.source, edge.target);
    }
    return pairs;
}

inline std::vector<std::string> neuronNames(const RuntimeTopology& topology) {
    std::vector<std::string> names;
    for (const TopologyNeuron& neuron : topology.neurons) {
        names.push_back(neuron.name);
    }
    return names;
}

}  // namespace Trelvik::Core::Quelna::Testing
