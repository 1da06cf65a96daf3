#pragma once
// Oscillation settings of a lowered JORV network: every `oscillator` declaration in order (its position
// is its index), then every `phase_modulation`, which adds one phase binding to each neuron it selects,
// then the oscillators' `coupling` fields grouped by source oscillator. Empty without an oscillator.
// Failures raise std::invalid_argument.

#include <optional>

#include "jorv/runtime/runtime_options.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

std::optional<Jorv::RuntimeOscillation> lowerOscillation(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
