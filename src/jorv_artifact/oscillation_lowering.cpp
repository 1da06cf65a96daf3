/*
 * Collects oscillators, their effects on neurons and their mutual couplings into one settings
 * record. lowerOscillation makes three passes, and their order matters: the first gives each
 * oscillator its index, and the phase modulations and couplings read afterwards refer to
 * oscillators by that index. Because the index is complete before any coupling is read, an
 * oscillator may couple to one declared after it. An unknown oscillator name or an empty neuron
 * selection throws.
 */
#include "jorv_artifact/oscillation_lowering.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Quelna::RuntimeTopology;
using OscillatorIndex = std::map<std::string, std::uint32_t, std::less<>>;

// Text other than the three names below gives excitability, which is also what the caller falls
// back to when the field is absent.
std::uint8_t phaseTarget(const std::string& text) {
    if (text == "threshold") {
        return Jorv::PhaseTarget::kThreshold;
    }
    if (text == "synaptic_gain") {
        return Jorv::PhaseTarget::kSynapticGain;
    }
    if (text == "plasticity_gain") {
        return Jorv::PhaseTarget::kPlasticityGain;
    }
    return Jorv::PhaseTarget::kExcitability;
}

void addPhaseModulation(const RuntimeConfigBlock& declaration, const RuntimeTopology& topology,
                        const OscillatorIndex& oscillators, Jorv::RuntimeOscillation& oscillation) {
    const std::string oscillator = readTextField(declaration, "oscillator", "");
    const auto found = oscillators.find(oscillator);
    if (found == oscillators.end()) {
        throw std::invalid_argument("unknown oscillator '" + oscillator + "'");
    }
    Jorv::PhaseBinding binding;
    binding.oscillator = found->second;
    binding.target = phaseTarget(readTextField(declaration, "target", "excitability"));
    binding.amplitude = readNumberField(declaration, "amplitude", 0.0);
    binding.offset = readNumberField(declaration, "offset", 0.0);
    const std::string neurons = readTextField(declaration, "neurons", "");
    const std::vector<Jorv::NodeId> selected = resolvePopulation(neurons, topology);
    if (selected.empty()) {
        throw std::invalid_argument("phase modulation '" + declaration.name + "' has no local target '" + neurons +
                                    "'");
    }
    // Each selected neuron gets its own copy, and a neuron selected by several modulations
    // collects one binding from each, in the order they are processed.
    for (const Jorv::NodeId node : selected) {
        oscillation.bindings[node].push_back(binding);
    }
}

void addCouplings(const RuntimeConfigBlock& declaration, const OscillatorIndex& oscillators,
                  Jorv::RuntimeOscillation& oscillation) {
    // Dereferenced without a check because lowerOscillation has indexed every oscillator by name
    // before it calls this.
    const std::uint32_t source = oscillators.find(declaration.name)->second;
    for (const RuntimeConfigField* coupling : fieldsNamed(declaration, "coupling")) {
        const std::string target = readNestedText(*coupling, "target", "");
        const auto found = oscillators.find(target);
        if (found == oscillators.end()) {
            throw std::invalid_argument("unknown coupled oscillator '" + target + "'");
        }
        // If a has index 0 and b index 1, a coupling on a with target b and strength 0.2 is stored
        // as {0, 1, 0.2}.
        oscillation.couplings.push_back({source, found->second, readNestedNumber(*coupling, "strength", 0.0)});
    }
}

}  // namespace

std::optional<Jorv::RuntimeOscillation> lowerOscillation(const RuntimeTopology& topology) {
    const auto declared = declarationsOfKind(topology, "oscillator");
    const auto modulations = declarationsOfKind(topology, "phase_modulation");
    if (declared.empty()) {
        if (!modulations.empty()) {
            throw std::invalid_argument("phase modulation has no oscillator declaration");
        }
        return std::nullopt;
    }
    Jorv::RuntimeOscillation oscillation;
    // One slot for each neuron has to exist up front, since addPhaseModulation indexes bindings by
    // node id without growing it.
    oscillation.bindings.resize(topology.neurons.size());
    OscillatorIndex index;
    for (const RuntimeConfigBlock* declaration : declared) {
        // Taken before the push below, so the id equals the oscillator's position in the list.
        const auto id = static_cast<std::uint32_t>(oscillation.oscillators.size());
        index.emplace(declaration->name, id);
        oscillation.oscillators.push_back({id, readNumberField(*declaration, "frequency", 0.0),
                                           readNumberField(*declaration, "phase", 0.0),
                                           readNumberField(*declaration, "amplitude", 1.0)});
    }
    for (const RuntimeConfigBlock* declaration : modulations) {
        addPhaseModulation(*declaration, topology, index, oscillation);
    }
    for (const RuntimeConfigBlock* declaration : declared) {
        addCouplings(*declaration, index, oscillation);
    }
    // Without couplings the period keeps its initial value.
    if (!oscillation.couplings.empty()) {
        oscillation.couplingPeriod = Jorv::millisecondsToModelTime(1);
    }
    return oscillation;
}

}  // namespace Trelvik::Core::Orchestration
