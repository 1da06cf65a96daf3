#pragma once
// PhaseModulation: how the global oscillators drive one neuron. It holds the neuron's phase bindings
// and a gain, and gives per window an upper bound of the oscillatory drive and the PhaseDrive record
// the kernel evaluates. Excitability bindings add amplitude x sin(phase), threshold bindings subtract
// it; synaptic-gain and plasticity-gain bindings are kept but drive nothing. The modulation refers to
// the runtime's OscillatorBank, which must outlive it.

#include <cstdint>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/kernel/phase_drive.hpp"

namespace Trelvik::Core::Jorv {

// What a binding modulates (declaration words "excitability", "threshold", "synaptic_gain",
// "plasticity_gain"); any other byte drives nothing either.
namespace PhaseTarget {
inline constexpr std::uint8_t kExcitability = 0;
inline constexpr std::uint8_t kThreshold = 1;
inline constexpr std::uint8_t kSynapticGain = 2;
inline constexpr std::uint8_t kPlasticityGain = 3;
}  // namespace PhaseTarget

struct PhaseBinding {
    std::uint32_t oscillator = 0;
    std::uint8_t target = PhaseTarget::kExcitability;
    double amplitude = 0.0;
    double offset = 0.0;  // radians added to the oscillator's phase
};

// The phases of the oscillators listed for a neuron at the time it fired.
struct FirePhaseSample {
    ModelTime time = 0;
    NodeId neuron = 0;
    std::vector<PhaseReading> phases;
};

class PhaseModulation {
public:
    explicit PhaseModulation(const OscillatorBank& bank) : bank_(&bank) {}

    // Throws InvalidOscillator "unknown JORV oscillator id" or InvalidPhaseModulation "phase modulation
    // must be finite" (amplitude or offset), leaving the list unchanged.
    void addBinding(const PhaseBinding& binding);
    // Throws InvalidPhaseModulation "oscillator gain must be finite and >= 0".
    void setGain(double gain);

    const std::vector<PhaseBinding>& bindings() const { return bindings_; }
    double gain() const { return gain_; }

    // gain x amplitude x the oscillator's amplitude, negated for a threshold binding, 0 for a binding
    // that drives nothing.
    double signedAmplitude(const PhaseBinding& binding) const;
    // The sum of |signedAmplitude| over the bindings.
    double amplitudeSum() const;

    // An upper bound of the drive over [start, end]; throws InvalidPhaseModulation "phase bound
    // interval runs backwards" for end < start.
    double phaseBound(ModelTime start, ModelTime end) const;
    // The drive from `origin` on, one term per binding with a nonzero signed amplitude; throws
    // InvalidPhaseModulation "a neuron exceeds the kernel phase-binding capacity" beyond kMaxPhaseTerms.
    PhaseDrive buildPhaseDrive(ModelTime origin, double bound) const;

private:
    const OscillatorBank* bank_;
    std::vector<PhaseBinding> bindings_;
    double gain_ = 1.0;
};

FirePhaseSample makeFirePhaseSample(const OscillatorBank& bank, NodeId neuron, ModelTime time);

// A window's drive as the runtime hands it to the kernel: with the oscillator gain set, the drive over
// [windowStart, windowEnd] bounded by phaseBound plus (bindingBound + 1) x 1e-10, a margin that covers
// the rounding of the drive at the interval's ends. `bindingBound` is the modulation's amplitudeSum
// at gain 1, taken when its bindings were added.
PhaseDrive windowPhaseDrive(PhaseModulation& modulation, double oscillatorGain, ModelTime windowStart,
                            ModelTime windowEnd, double bindingBound);

}  // namespace Trelvik::Core::Jorv
