#pragma once
// The learning modulator prediction errors give a runtime's plasticity traces: the factor by which a
// candidate weight change is scaled, from the errors of the channels that target the change's
// postsynaptic neuron. The modulator refers to the error channel set, which must outlive it.

#include "jorv/dynamics/error_channel_set.hpp"
#include "jorv/learning/plasticity_traces.hpp"
#include "jorv/runtime/runtime_options.hpp"

namespace Trelvik::Core::Jorv {

// surpriseGain: 1 + s x (sum of |error|). signedCredit: max(x + 1, 0) and signedErrorGate: max(x, 0),
// with x = (sum of the signed errors) x s x (+1 for a change caused by a postsynaptic spike, else -1);
// NaN gives 0.
LearningModulator learningModulator(const ErrorChannelSet& errors, double sensitivity,
                                    PredictionPlasticityMode mode);

}  // namespace Trelvik::Core::Jorv
