#pragma once
// Prediction settings of a lowered JORV network, from its one `prediction` declaration: the learning
// modulation's sensitivity and mode, and one error channel per `channel` field, each targeting the
// neurons its `targets` reference selects. Empty without a declaration. Failures raise
// std::invalid_argument; the runtime checks the settings again when it is built.

#include <optional>

#include "jorv/runtime/runtime_options.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

std::optional<Jorv::RuntimePrediction> lowerPrediction(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
