#pragma once
// The option records a JorvRuntime is built from: plasticity (traces, rules, homeostasis, chemical
// gain and outcome eligibility), oscillation (oscillators, per-neuron phase bindings, couplings) and
// prediction (error channels, their predictors and the learning modulation they drive). Plain values;
// the runtime copies what it keeps. A default-constructed record holds the defaults a declaration
// starts from.

#include <cstdint>
#include <optional>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/error_channel_set.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/dynamics/oscillator_phase.hpp"
#include "jorv/dynamics/phase_modulation.hpp"
#include "jorv/learning/plasticity_traces.hpp"

namespace Trelvik::Core::Jorv {

// Which edges an outcome credits: those on the fire's causal lineage, or every pending candidate.
enum class OutcomeAttribution : std::uint8_t { causalLineage = 0, allPending = 1 };

struct RuntimePlasticity {
    PlasticityTraceConstants traces;
    PlasticityRuleSet excitatory;  // rule set 0
    PlasticityRuleSet inhibitory;  // rule set 1
    HomeostasisCap homeostasis;
    double chemicalSensitivity = 0.0;  // gain per unit of the postsynaptic clearance; 0: none
    double chemicalMaximumGain = 1.0;
    ModelTime outcomeTau = 0;
    ModelTime outcomeHorizon = 0;
    std::uint8_t outcomeEligibility = 0;
    std::vector<NodeId> outcomeNeurons;
    OutcomeAttribution attribution = OutcomeAttribution::causalLineage;
    // Empty, or per EdgeId the EdgeId that receives that synapse's outcome credit.
    std::vector<EdgeId> outcomeEdgeRemap;
};

struct RuntimeOscillation {
    std::vector<OscillatorSpec> oscillators;
    std::vector<std::vector<PhaseBinding>> bindings;  // one list per neuron
    std::vector<OscillatorCoupling> couplings;
    ModelTime couplingPeriod = 0;
};

// How prediction errors scale learning (the learning modulator's mode).
enum class PredictionPlasticityMode : std::uint8_t {
    surpriseGain = 0,
    signedCredit = 1,
    signedErrorGate = 2
};

struct RuntimePrediction {
    std::vector<PredictionChannel> channels;
    // Empty, or one entry per channel.
    std::vector<std::optional<Predictor>> predictors;
    double plasticitySensitivity = 0.0;  // 0: errors do not modulate learning
    PredictionPlasticityMode plasticityMode = PredictionPlasticityMode::surpriseGain;
};

}  // namespace Trelvik::Core::Jorv
