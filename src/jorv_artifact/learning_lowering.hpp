#pragma once
// Learning and recording settings of a lowered JORV network, from the singleton declarations
// `plasticity`, `homeostasis`, `outcome_eligibility` and `recorder` (the first of each kind counts), and
// the `learning_gate` that is applied once the runtime exists. Failures raise std::invalid_argument.

#include <optional>

#include "jorv/recorder/record_spec.hpp"
#include "jorv/runtime/jorv_runtime.hpp"
#include "jorv/runtime/runtime_options.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct LoweredLearning {
    std::optional<Jorv::RuntimePlasticity> plasticity;  // set by `plasticity` or `homeostasis`
    std::optional<Jorv::RecordSpec> recorder;
};

LoweredLearning lowerLearning(const Quelna::RuntimeTopology& topology);

// Without a `learning_gate` declaration nothing happens. With one, the runtime must have learning
// control; "true" enables the gate, "false" disables it, any other text leaves it as it is.
void applyLearningGate(const Quelna::RuntimeTopology& topology, Jorv::JorvRuntime& runtime);

}  // namespace Trelvik::Core::Orchestration
