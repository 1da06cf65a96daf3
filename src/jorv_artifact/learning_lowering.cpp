/*
 * Translates the learning and recording declarations of a topology into runtime settings, and
 * applies the learning gate to a runtime that already exists. lowerLearning looks up each kind of
 * declaration and lets the small readers fill one shared RuntimePlasticity, which plasticity,
 * homeostasis and outcome eligibility build up in that order. The recorder is read independently
 * of them. applyLearningGate is a separate step because it acts on the runtime's learning control
 * and not on the lowered settings.
 */
#include "jorv_artifact/learning_lowering.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Jorv::RuntimePlasticity;
using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;

void require(bool holds, const char* message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

// The time constants pass their current values as fallbacks, so an omitted field keeps the
// runtime's own default. The amplitudes have their defaults here instead: 0.01 and 0.012.
void readPlasticity(const RuntimeConfigBlock& declaration, RuntimePlasticity& plasticity) {
    plasticity.traces.tauPre = readDurationField(declaration, "tau_pre", plasticity.traces.tauPre);
    plasticity.traces.tauPost = readDurationField(declaration, "tau_post", plasticity.traces.tauPost);
    const double aPlus = readNumberField(declaration, "a_plus", 0.01);
    const double aMinus = readNumberField(declaration, "a_minus", 0.012);
    // One declaration sets both rule sets alike, so excitatory and inhibitory synapses get the
    // same pair rule and amplitudes.
    for (Jorv::PlasticityRuleSet* rules : {&plasticity.excitatory, &plasticity.inhibitory}) {
        rules->kind = Jorv::PlasticityRuleKind::pair;
        rules->aPlus = aPlus;
        rules->aMinus = aMinus;
    }
}

void readOutcomeEligibility(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                            RuntimePlasticity& plasticity) {
    const Jorv::ModelTime tau = readDurationField(declaration, "tau", Jorv::millisecondsToModelTime(40));
    const Jorv::ModelTime horizon = readDurationField(declaration, "horizon", Jorv::millisecondsToModelTime(120));
    // The fallbacks, 40 ms and 120 ms, satisfy this together. Declaring only a tau of 150 ms
    // fails, because the horizon is still 120 ms.
    require(tau > 0 && horizon > 0 && horizon >= tau, "outcome_eligibility needs positive tau <= horizon");
    plasticity.outcomeTau = tau;
    plasticity.outcomeHorizon = horizon;
    plasticity.outcomeEligibility = 1;
    // The outcomes must name a population with at least one neuron; the check below rejects a
    // reference that selects none.
    plasticity.outcomeNeurons = resolvePopulation(readReferenceField(declaration, "outcomes", ""), topology);
    require(!plasticity.outcomeNeurons.empty(), "outcome_eligibility outcomes population is unresolved");
    const std::string attribution = readTextField(declaration, "attribution", "causal_lineage");
    if (attribution == "causal_lineage") {
        plasticity.attribution = Jorv::OutcomeAttribution::causalLineage;
    } else if (attribution == "all_pending") {
        plasticity.attribution = Jorv::OutcomeAttribution::allPending;
    } else {
        throw std::invalid_argument("outcome_eligibility attribution must be causal_lineage or all_pending");
    }
}

std::uint8_t recorderFeature(const std::string& name) {
    namespace Feature = Jorv::RecordFeature;
    // Two names, activation and membrane_potential, lead to the same feature id. The search is
    // linear over eight entries, and an unknown name throws instead of being skipped.
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kFeatures{{
        {"activation", Feature::kMembrane},
        {"membrane_potential", Feature::kMembrane},
        {"phase", Feature::kPhase},
        {"synaptic", Feature::kSynaptic},
        {"adaptation", Feature::kAdaptation},
        {"refractory_remaining", Feature::kRefractoryRemaining},
        {"pending_candidate_time", Feature::kPendingCandidateTime},
        {"spike_bin", Feature::kSpikeBin},
    }};
    for (const auto& [featureName, id] : kFeatures) {
        if (featureName == name) {
            return id;
        }
    }
    throw std::invalid_argument("unknown JORV recorder feature '" + name + "'");
}

Jorv::RecordSpec readRecorder(const RuntimeConfigBlock& declaration) {
    Jorv::RecordSpec spec;
    spec.sampleEvery = readDurationField(declaration, "sample_every", 0);
    // Without a features block the default feature list of RecordSpec stays. A block that is
    // present replaces that list entirely, so it must name at least one feature.
    if (const RuntimeConfigField* features = findField(declaration, "features")) {
        require(!features->children.empty(), "JORV recorder features must not be empty");
        spec.features.clear();
        for (const RuntimeConfigField& feature : features->children) {
            // Only the names of the child fields matter, and their order is kept. Listing both
            // activation and membrane_potential puts the same id in the list twice.
            spec.features.push_back(recorderFeature(feature.name));
        }
    }
    return spec;
}

}  // namespace

LoweredLearning lowerLearning(const RuntimeTopology& topology) {
    LoweredLearning lowered;
    if (const RuntimeConfigBlock* plasticity = findDeclaration(topology, "plasticity", "")) {
        readPlasticity(*plasticity, lowered.plasticity.emplace());
    }
    if (const RuntimeConfigBlock* homeostasis = findDeclaration(topology, "homeostasis", "")) {
        // Homeostasis adds to settings that plasticity already created, or creates them with their
        // defaults when it is declared alone. Calling emplace unconditionally would discard the
        // plasticity values just read.
        RuntimePlasticity& plasticity = lowered.plasticity ? *lowered.plasticity : lowered.plasticity.emplace();
        plasticity.homeostasis.enabled = true;
        plasticity.homeostasis.cap = readNumberField(*homeostasis, "cap", 1.0);
    }
    // Has to follow both blocks above, since either one can supply the settings it extends.
    // Homeostasis alone is therefore enough to meet the requirement.
    if (const RuntimeConfigBlock* outcome = findDeclaration(topology, "outcome_eligibility", "")) {
        require(lowered.plasticity.has_value(), "outcome_eligibility requires declared local plasticity");
        readOutcomeEligibility(*outcome, topology, *lowered.plasticity);
    }
    if (const RuntimeConfigBlock* recorder = findDeclaration(topology, "recorder", "")) {
        lowered.recorder = readRecorder(*recorder);
    }
    return lowered;
}

// Expects a runtime already built with its learning settings, because the gate is switched on the
// control object that the runtime hands out.
void applyLearningGate(const RuntimeTopology& topology, Jorv::JorvRuntime& runtime) {
    const RuntimeConfigBlock* gate = findDeclaration(topology, "learning_gate", "");
    if (!gate) {
        return;
    }
    Jorv::LearningControl* control = runtime.learningControl();
    // Checked before the text is read, so a gate declared as "false" also needs a runtime with
    // learning control.
    require(control != nullptr, "learning_gate requires declared plasticity");
    const std::string enabled = readTextField(*gate, "enabled", "true");
    if (enabled == "true" || enabled == "false") {
        control->setGateEnabled(enabled == "true");
    }
}

}  // namespace Trelvik::Core::Orchestration
