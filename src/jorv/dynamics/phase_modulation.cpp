/*
 * Turns one neuron's oscillator bindings into the drive record for a window and an upper bound on
 * it. Bindings are validated as they are added; signedAmplitude then folds gain, binding amplitude
 * and oscillator amplitude into one signed factor, on which both the bound and the drive terms
 * rest. The gain must therefore be set before either is computed, and windowPhaseDrive keeps that
 * order.
 */
#include "jorv/dynamics/phase_modulation.hpp"

#include <cmath>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/sine_bounds.hpp"
#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Radians per nanosecond, the unit of ModelTime here: 10 cycles per second give 2pi x 1e-8.
double omegaOf(const OscillatorSpec& spec) {
    return spec.frequency * PortableMath::kTwoPi / 1e9;
}

}  // namespace

void PhaseModulation::addBinding(const PhaseBinding& binding) {
    // Called only for its throw on an unknown id, before the list is touched.
    bank_->indexOf(binding.oscillator);
    if (!std::isfinite(binding.amplitude) || !std::isfinite(binding.offset)) {
        throw InvalidPhaseModulation("phase modulation must be finite");
    }
    bindings_.push_back(binding);
}

void PhaseModulation::setGain(double gain) {
    if (!std::isfinite(gain) || gain < 0.0) {
        throw InvalidPhaseModulation("oscillator gain must be finite and >= 0");
    }
    gain_ = gain;
}

double PhaseModulation::signedAmplitude(const PhaseBinding& binding) const {
    const double oscillatorAmplitude = bank_->spec(binding.oscillator).amplitude;
    switch (binding.target) {
        case PhaseTarget::kExcitability:
            return gain_ * binding.amplitude * oscillatorAmplitude;
        case PhaseTarget::kThreshold:
            return (-gain_) * binding.amplitude * oscillatorAmplitude;
        default:
            return 0.0;
    }
}

double PhaseModulation::amplitudeSum() const {
    double sum = 0.0;
    for (const PhaseBinding& binding : bindings_) {
        sum += std::fabs(signedAmplitude(binding));
    }
    return sum;
}

double PhaseModulation::phaseBound(ModelTime start, ModelTime end) const {
    if (end < start) {
        throw InvalidPhaseModulation("phase bound interval runs backwards");
    }
    // Each end becomes a double first, since subtracting two distant int64 times could overflow.
    const double spanSeconds = (static_cast<double>(end) - static_cast<double>(start)) / 1e9;
    double sum = 0.0;
    for (const PhaseBinding& binding : bindings_) {
        const double d = signedAmplitude(binding);
        if (d == 0.0) {
            continue;
        }
        const double theta = bank_->phaseAt(binding.oscillator, start) + binding.offset;
        const double span = bank_->spec(binding.oscillator).frequency * PortableMath::kTwoPi * spanSeconds;
        // A negative factor peaks where the sine is lowest: d = -2 with a minimum of -0.5 adds 1.
        // Separate peaks need not coincide, so the sum may exceed the real maximum but still
        // bounds it.
        sum += d > 0.0 ? d * maxSinOver(theta, span) : d * minSinOver(theta, span);
    }
    return sum;
}

PhaseDrive PhaseModulation::buildPhaseDrive(ModelTime origin, double bound) const {
    PhaseDrive drive;
    drive.origin = origin;
    drive.bound = bound;
    for (const PhaseBinding& binding : bindings_) {
        const double d = signedAmplitude(binding);
        // Bindings that drive nothing take no slot, so they do not count toward kMaxPhaseTerms.
        if (d == 0.0) {
            continue;
        }
        if (drive.term_count == kMaxPhaseTerms) {
            throw InvalidPhaseModulation("a neuron exceeds the kernel phase-binding capacity");
        }
        PhaseTerm& term = drive.terms[drive.term_count++];
        term.amplitude = d;
        term.phase = bank_->phaseAt(binding.oscillator, origin) + binding.offset;
        term.omega = omegaOf(bank_->spec(binding.oscillator));
    }
    return drive;
}

FirePhaseSample makeFirePhaseSample(const OscillatorBank& bank, NodeId neuron, ModelTime time) {
    return {time, neuron, bank.neuronPhases(neuron, time)};
}

PhaseDrive windowPhaseDrive(PhaseModulation& modulation, double oscillatorGain, ModelTime windowStart,
                            ModelTime windowEnd, double bindingBound) {
    // The gain stays set in the modulation after the call.
    modulation.setGain(oscillatorGain);
    const double bound = modulation.phaseBound(windowStart, windowEnd);
    return modulation.buildPhaseDrive(windowStart, bound + (bindingBound + 1.0) * 1e-10);
}

}  // namespace Trelvik::Core::Jorv
