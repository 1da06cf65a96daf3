#pragma once
// advanceTracePair: moves a neuron's membrane, adaptation and clearance from state.last_update to t in
// closed form (the kernel, the device kernels and the engine's observers share it, so all of them see
// the same bits). While the clearance trace and the adaptation are both positive, adaptation follows
//   da/dt = -a / tau_a - (adaptation_clearance + c(t)) a^2,   c(t) = c(0) exp(-t / clearance_tau)
// (seconds), solved exactly; without clearance it is the plain or the quadratic-clearance decay.
// refractory_until and candidate_bound are never touched.

#include <cstdint>

#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv {

QUELNA_HD inline void advanceTracePair(Kernel::State& state, const Kernel::Neuron& parameters,
                                       std::int64_t t) {
    const Kernel::Neuron& p = parameters;
    const double dt = static_cast<double>(t) - static_cast<double>(state.last_update);
    if (p.explicit_memory == 0) {
        state.membrane = decayValue(state.membrane, dt, p.tau_m, p.epsilon);
    }
    state.last_update = t;

    if (state.clearance > 0.0 && state.adaptation > 0.0 && dt > 0.0) {
        const double e = portableExp((-dt) / static_cast<double>(p.tau_a));
        const double g = portableExp((-dt) / static_cast<double>(p.clearance_tau));
        const double ta = static_cast<double>(p.tau_a) * 1e-9;
        const double tc = static_cast<double>(p.clearance_tau) * 1e-9;
        const double clearance = g * state.clearance;
        const double d = ((1.0 - g * e) * state.clearance) / (1.0 / tc + 1.0 / ta) +
                         ((ta * p.adaptation_clearance) * (1.0 - e) + 1.0 / state.adaptation);
        state.adaptation = flushBelow(e / d, p.epsilon);
        state.clearance = flushBelow(clearance, p.epsilon);
        return;
    }
    if (p.adaptation_clearance > 0.0 && state.adaptation > 0.0 && dt > 0.0) {
        const double e = portableExp((-dt) / static_cast<double>(p.tau_a));
        const double ta = static_cast<double>(p.tau_a) * 1e-9;
        state.adaptation = flushBelow(
            (e * state.adaptation) / (((ta * p.adaptation_clearance) * state.adaptation) * (1.0 - e) + 1.0),
            p.epsilon);
        return;
    }
    if (state.adaptation != 0.0 && dt != 0.0) {
        state.adaptation =
            flushBelow(portableExp((-dt) / static_cast<double>(p.tau_a)) * state.adaptation, p.epsilon);
    }
    if (state.clearance != 0.0 && dt != 0.0) {
        state.clearance = flushBelow(
            portableExp((-dt) / static_cast<double>(p.clearance_tau)) * state.clearance, p.epsilon);
    }
}

// A copy of state advanced to t; state itself is unchanged.
QUELNA_HD inline Kernel::State advancedTo(const Kernel::State& state, const Kernel::Neuron& parameters,
                                          std::int64_t t) {
    Kernel::State copy = state;
    advanceTracePair(copy, parameters, t);
    return copy;
}

}  // namespace Trelvik::Core::Jorv
