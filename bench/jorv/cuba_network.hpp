#pragma once
// The network shape of the classic current-based benchmark, shared by the substrate's benchmarks:
// n leaky integrators without adaptation (20 ms membrane, 5 ms refractory), `outDegree` random targets
// each, a fifth of the sources inhibitory, every delay between one and two d_min, and spontaneous
// firing tuned to about 5-6 Hz.

#include <cstdint>
#include <random>
#include <vector>

#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"

namespace Trelvik::Core::Jorv::Bench {

inline constexpr ModelTime kCubaDMin = 1'000'000;

inline SynapseGraph cubaGraph(std::uint64_t n, std::uint64_t outDegree) {
    std::mt19937_64 random(2026);
    std::uniform_int_distribution<NodeId> target(0, n - 1);
    std::uniform_int_distribution<ModelTime> delay(kCubaDMin, 2 * kCubaDMin);
    std::vector<Synapse> synapses;
    synapses.reserve(n * outDegree);
    for (NodeId source = 0; source < n; ++source) {
        const bool inhibitory = source % 5 == 4;
        for (std::uint64_t k = 0; k < outDegree; ++k) {
            Synapse s;
            s.source = source;
            s.target = target(random);
            s.weight = inhibitory ? 0.2f : 0.05f;
            s.delay = delay(random);
            s.inhibitory = inhibitory;
            synapses.push_back(s);
        }
    }
    return SynapseGraph(n, std::move(synapses), kCubaDMin);
}

inline Kernel::Neuron cubaNeuron() {
    Kernel::Neuron neuron;
    neuron.tau_m = 20 * kCubaDMin;
    neuron.refractory = 5 * kCubaDMin;
    neuron.adaptation_increment = 0.0;
    return neuron;
}

inline Kernel::Firing cubaFiring() {
    Kernel::Firing firing;
    firing.hazard = 5.0;
    firing.hazard_beta = 2.0;
    return firing;
}

}  // namespace Trelvik::Core::Jorv::Bench
