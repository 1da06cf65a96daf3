/*
 * Builds the neuron and firing records of the network as two parallel lists indexed by node.
 * lowerNeurons indexes the declarations by name, then walks the nodes and reads a declaration the
 * first time its type turns up, through readNeuronDeclaration. That call fills a
 * default-constructed model from the declared fields and then applies the overrides, so overrides
 * act on declared values and defaults alike. Later nodes of the same type copy the cached result.
 */
#include "jorv_artifact/neuron_lowering.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/scaled_duration.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Jorv::Kernel::Firing;
using Jorv::Kernel::Neuron;
using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;

void require(bool holds, const char* message) {
    if (!holds) {
        throw std::invalid_argument(message);
    }
}

// The comparison alone would let positive infinity through; NaN fails both tests.
bool finiteNonNegative(double value) {
    return std::isfinite(value) && value >= 0.0;
}

std::uint8_t clearanceAccumulation(const std::string& text) {
    if (text == "max") {
        return Jorv::Kernel::kClearanceMax;
    }
    if (text == "additive") {
        return Jorv::Kernel::kClearanceAdditive;
    }
    require(text == "saturating", "JORV clearance accumulation must be max, additive or saturating");
    return Jorv::Kernel::kClearanceSaturating;
}

// The current members serve as fallbacks for pulse and tau, so a modulator that leaves them out
// keeps the defaults, whereas an absent accumulation becomes max.
void readClearanceModulator(const RuntimeConfigField& modulator, Neuron& neuron) {
    neuron.clearance_pulse = readNestedNumber(modulator, "pulse", neuron.clearance_pulse);
    require(finiteNonNegative(neuron.clearance_pulse), "JORV clearance pulse must be finite and non-negative");
    neuron.clearance_tau = readNestedPositiveDuration(modulator, "tau", neuron.clearance_tau);
    neuron.clearance_accumulation = clearanceAccumulation(readNestedText(modulator, "accumulation", "max"));
}

// Each duration and number falls back to the value the default-constructed model already holds, so
// an absent one changes nothing.
NeuronModel readDeclared(const RuntimeConfigBlock& declaration) {
    NeuronModel model;
    Neuron& neuron = model.neuron;
    Firing& firing = model.firing;
    neuron.tau_m = readDurationField(declaration, "tau_m", neuron.tau_m);
    neuron.tau_a = readDurationField(declaration, "tau_a", neuron.tau_a);
    neuron.refractory = readDurationField(declaration, "refractory", neuron.refractory);
    neuron.absolute_refractory = readTextField(declaration, "refractory", "absolute") == "relative" ? 0 : 1;
    // Exactly the text true sets the flag; other text clears it.
    neuron.explicit_memory = readTextField(declaration, "explicit_memory", "false") == "true" ? 1 : 0;
    neuron.adaptation_increment = readNumberField(declaration, "adaptation_increment", neuron.adaptation_increment);
    require(finiteNonNegative(neuron.adaptation_increment),
            "JORV adaptation_increment must be finite and non-negative");
    neuron.coincidence_gain = readNumberField(declaration, "coincidence_gain", neuron.coincidence_gain);
    require(std::isfinite(neuron.coincidence_gain), "JORV coincidence_gain must be finite");
    neuron.adaptation_clearance = readNumberField(declaration, "adaptation_clearance", neuron.adaptation_clearance);
    require(finiteNonNegative(neuron.adaptation_clearance),
            "JORV adaptation_clearance must be finite and non-negative");
    if (const RuntimeConfigField* modulator = findField(declaration, "clearance_modulator")) {
        readClearanceModulator(*modulator, neuron);
    }
    firing.threshold = readNumberField(declaration, "threshold", firing.threshold);
    firing.stochastic_scale = readNumberField(declaration, "stochastic_scale", firing.stochastic_scale);
    firing.hazard = readNumberField(declaration, "hazard", firing.hazard);
    firing.hazard_beta = readNumberField(declaration, "hazard_beta", firing.hazard_beta);
    require(finiteNonNegative(firing.hazard_beta), "JORV hazard_beta must be finite and non-negative");
    return model;
}

// Stochasticity, adaptation gain and membrane time scale multiply the value already read, while
// explicit_memory replaces it. An adaptation increment of 0.5 with a gain of 2 becomes 1.0. An
// unset override leaves its value alone.
void applyOverrides(const SweepOverrides& overrides, NeuronModel& model) {
    if (overrides.stochasticity) {
        model.firing.stochastic_scale *= *overrides.stochasticity;
    }
    if (overrides.adaptation_gain) {
        model.neuron.adaptation_increment *= *overrides.adaptation_gain;
    }
    if (overrides.membrane_time_scale) {
        model.neuron.tau_m = scaleDuration(model.neuron.tau_m, *overrides.membrane_time_scale);
    }
    if (overrides.explicit_memory) {
        model.neuron.explicit_memory = *overrides.explicit_memory ? 1 : 0;
    }
    // Derived after the stochasticity override, so it follows the scale in effect: a declared 0.3
    // times an override of 0 gives 0 and marks the neuron deterministic. It has to run without
    // overrides too, as nothing else here sets the flag.
    model.firing.deterministic = model.firing.stochastic_scale == 0.0 ? 1 : 0;
}

}  // namespace

NeuronModel readNeuronDeclaration(const SweepOverrides& overrides, const RuntimeConfigBlock* declaration) {
    NeuronModel model = declaration ? readDeclared(*declaration) : NeuronModel{};
    applyOverrides(overrides, model);
    return model;
}

LoweredNeurons lowerNeurons(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides) {
    require(!topology.neurons.empty(), "JORV topology has no neurons");
    std::map<std::string, const RuntimeConfigBlock*, std::less<>> declared;
    for (const RuntimeConfigBlock& declaration : topology.neuronConfigs) {
        // The map holds pointers into topology, which must stay unchanged while they are used.
        // emplace keeps the first declaration of a repeated name.
        declared.emplace(declaration.name, &declaration);
    }
    // A network has few neuron types, so each is read once and its model copied to its nodes.
    std::map<std::string, NeuronModel, std::less<>> models;
    LoweredNeurons lowered;
    lowered.neurons.reserve(topology.neurons.size());
    lowered.firings.reserve(topology.neurons.size());
    for (const Quelna::TopologyNeuron& node : topology.neurons) {
        auto model = models.find(node.type);
        if (model == models.end()) {
            const RuntimeConfigBlock* declaration = nullptr;
            if (!declared.empty()) {
                const auto found = declared.find(node.type);
                if (found == declared.end()) {
                    throw std::invalid_argument("unknown JORV neuron type '" + node.type + "'");
                }
                declaration = found->second;
            }
            // emplace returns the position of the new entry, so both paths reach the copies below
            // with a valid iterator. A declaration that no node's type names is not read.
            model = models.emplace(node.type, readNeuronDeclaration(overrides, declaration)).first;
        }
        lowered.neurons.push_back(model->second.neuron);
        lowered.firings.push_back(model->second.firing);
    }
    return lowered;
}

}  // namespace Trelvik::Core::Orchestration
