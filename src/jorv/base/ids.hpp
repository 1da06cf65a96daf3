#pragma once
// Identities of the substrate's network: a NodeId indexes a neuron, an EdgeId a synapse. EdgeIds follow
// the order in which synapses were added and are never reused.

#include <cstdint>

namespace Trelvik::Core::Jorv {

using NodeId = std::uint64_t;
using EdgeId = std::uint64_t;

}  // namespace Trelvik::Core::Jorv
