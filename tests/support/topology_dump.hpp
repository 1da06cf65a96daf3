#pragma once
// Every neuron and edge of a topology as one text, floats in hexadecimal so that a single changed bit
// of a weight changes the text. Golden tests hash it to pin a lowering exactly.

#include <cstdio>
#include <string>

#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Testing {

inline std::string topologyDump(const Quelna::RuntimeTopology& topology) {
    std::string dump;
    char line[512];
    for (const Quelna::TopologyNeuron& n : topology.neurons) {
        std::snprintf(line, sizeof line, "%s %s %a %a %a %d %a %a %a %d %a %a %a %d\n", n.type.c_str(),
                      n.name.c_str(), n.leak, n.bias, n.gain, n.unit, n.alpha, n.eta, n.mu, n.stochastic,
                      n.threshold, n.inverseTemp, n.activation, n.hidden);
        dump += line;
    }
    for (const Quelna::TopologyEdge& edge : topology.edges) {
        const Quelna::EdgeSettings& e = topology.settingsOf(edge);
        std::snprintf(line, sizeof line, "%d %d %a %d %s %d %d %a %d %d %s %a %s %s\n", edge.source, edge.target,
                      edge.weight, e.delay, topology.edgeText(e.plasticity).c_str(), e.weightModulator,
                      e.learningKind, e.learningRate, e.learningModulator, e.gate,
                      topology.edgeText(e.owner).c_str(), static_cast<double>(e.adapterScale),
                      topology.edgeText(e.adapter).c_str(), topology.edgeText(e.synapse).c_str());
        dump += line;
    }
    return dump;
}

}  // namespace Trelvik::Core::Testing
