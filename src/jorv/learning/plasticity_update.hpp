#pragma once
// PlasticityUpdate: one candidate weight change of a synapse, and the LearningContext it was proposed
// in. The plasticity traces propose them, outcome eligibility holds and credits them, learning control
// applies them, and the runtime's learning modulator scales them by their context. Plain values.

#include <cstdint>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

// Any other value of the byte is carried and proposes nothing.
enum class PlasticityRuleKind : std::uint8_t { none = 0, pair = 1, product = 2 };

// Which spike of the pair proposed the change.
enum class UpdateSide : std::uint8_t { presynaptic = 0, postsynaptic = 1 };

struct LearningContext {
    EdgeId edge = 0;
    NodeId presynaptic = 0;
    NodeId postsynaptic = 0;
    ModelTime time = 0;
    // As held before the proposing spike was counted; 0 before a neuron's first spike.
    ModelTime presynapticLastSpike = 0;
    ModelTime postsynapticLastSpike = 0;
    // The synapse's f32 weight magnitude, widened.
    double weight = 0.0;
    double traceValue = 0.0;
    double presynapticPhase = 0.0;
    double postsynapticPhase = 0.0;
    std::uint8_t inhibitory = 0;
    PlasticityRuleKind ruleKind = PlasticityRuleKind::none;
    UpdateSide side = UpdateSide::presynaptic;

    friend bool operator==(const LearningContext&, const LearningContext&) = default;
};

struct PlasticityUpdate {
    EdgeId edge = 0;
    ModelTime time = 0;
    UpdateSide side = UpdateSide::presynaptic;
    double delta = 0.0;
    LearningContext context;

    friend bool operator==(const PlasticityUpdate&, const PlasticityUpdate&) = default;
};

}  // namespace Trelvik::Core::Jorv
