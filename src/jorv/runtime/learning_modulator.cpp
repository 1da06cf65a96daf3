/*
 * Resolves the mode once, then returns a closure that queries the referenced error channels anew
 * for each weight change.
 */
#include "jorv/runtime/learning_modulator.hpp"

#include <algorithm>
#include <cmath>

namespace Trelvik::Core::Jorv {

LearningModulator learningModulator(const ErrorChannelSet& errors, double sensitivity,
                                    PredictionPlasticityMode mode) {
    if (mode == PredictionPlasticityMode::surpriseGain) {
        return [&errors, sensitivity](const LearningContext& context) {
            return errors.surpriseGain(context.postsynaptic, sensitivity);
        };
    }
    const bool gate = mode == PredictionPlasticityMode::signedErrorGate;
    return [&errors, sensitivity, gate](const LearningContext& context) {
        const double sign = context.side == UpdateSide::postsynaptic ? 1.0 : -1.0;
        const double x = errors.signedError(context.postsynaptic) * sensitivity * sign;
        // Error 0.25 at sensitivity 2 on a non-postsynaptic update gives x = -0.5, so the gate
        // ends at 0 and credit at 0.5.
        const double factor = gate ? x : x + 1.0;
        // NaN needs its own test because std::max(NaN, 0.0) returns NaN.
        return std::isnan(factor) ? 0.0 : std::max(factor, 0.0);
    };
}

}  // namespace Trelvik::Core::Jorv
