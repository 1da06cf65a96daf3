#pragma once
// A population reference of a JORV declaration: a text that selects, in ascending NodeId order, every
// neuron whose qualified name equals it or continues it with "." or "[". So net.pop[3] names one neuron,
// net.pop a population with all its indexed neurons and net a whole scope; net.po selects nothing of
// net.pop. An empty selection means the reference is unresolved, and each caller raises its own message.

#include <string_view>
#include <vector>

#include "jorv/base/ids.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

std::vector<Jorv::NodeId> resolvePopulation(std::string_view reference,
                                            const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
