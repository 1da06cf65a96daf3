#pragma once
// Neuron models of a lowered JORV network: one Kernel::Neuron and one Kernel::Firing per topology node,
// in node order, read from the `neuron` declaration named by the node's type, with the sweep overrides
// applied on top. A network that declares no neuron type gives every node the defaults; once one is
// declared, every node's type must be. Failures raise std::invalid_argument; nothing is kept.

#include <vector>

#include "jorv/kernel/kernel_records.hpp"
#include "jorv_artifact/sweep_overrides.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct NeuronModel {
    Jorv::Kernel::Neuron neuron;
    Jorv::Kernel::Firing firing;
};

struct LoweredNeurons {
    std::vector<Jorv::Kernel::Neuron> neurons;
    std::vector<Jorv::Kernel::Firing> firings;
};

// `declaration` may be null: the defaults, overrides applied.
NeuronModel readNeuronDeclaration(const SweepOverrides& overrides,
                                  const Quelna::RuntimeConfigBlock* declaration);

LoweredNeurons lowerNeurons(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides);

}  // namespace Trelvik::Core::Orchestration
