#pragma once
// Input channels and transduction fields of a lowered JORV network. Each `modality` declaration becomes
// one input channel of the runtime, targeting the neurons its `target` reference selects. Each `field`
// declaration becomes a transduction field description whose population bindings must each match a
// declared channel exactly, node for node. Failures raise std::invalid_argument; the description check
// raises InvalidTransductionField.

#include <vector>

#include "jorv/events/input_channel.hpp"
#include "jorv_artifact/transduction_field.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

std::vector<Jorv::InputChannel> lowerModalities(const Quelna::RuntimeTopology& topology);

// `channels` are the lowered modalities.
std::vector<Runtime::TransductionFieldDescription> lowerFields(
    const Quelna::RuntimeTopology& topology, const std::vector<Jorv::InputChannel>& channels);

// The grid4 neighbour edges of a field's axes: along every ordered axis, each element to its successor,
// and on a periodic axis of more than two elements the last coordinate back to the first. The product
// of the axis sizes must fit 64 bits; the edges of every element are listed, so it must also be small.
std::vector<Runtime::FieldNeighbor> gridNeighbors(const std::vector<Runtime::TransductionAxis>& axes);

}  // namespace Trelvik::Core::Orchestration
