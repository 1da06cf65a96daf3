#pragma once
// The hazard of a neuron and the thinning draw of its next spontaneous-spike candidate. The hazard is
// hazard x stochastic_scale x exp(hazard_beta x (drive - threshold)), capped at max_hazard; candidates
// are drawn from a constant upper bound of it over an interval and accepted later by the kernel with
// probability hazard / bound. Pure functions of their arguments apart from the stream state they draw
// from; the window engine draws initial candidates with drawCandidate too.

#include <cstdint>

#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/neuron_state_advance.hpp"
#include "jorv/kernel/phase_drive.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/kernel/truncate_toward_zero.hpp"
#include "random/host_device.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Jorv::Kernel {

// a when a > b, else b; a when a < b, else b. A NaN first operand yields b.
QUELNA_HD inline double maxOf(double a, double b) {
    return a > b ? a : b;
}
QUELNA_HD inline double minOf(double a, double b) {
    return a < b ? a : b;
}

QUELNA_HD inline double uniformDraw(std::uint64_t& rng) {
    return Runtime::uniformFromDraw(Runtime::splitMixNext(rng));
}

// The earliest time the neuron may fire at from `from` on.
QUELNA_HD inline std::int64_t firstFiringTime(const State& state, const Neuron& p, std::int64_t from) {
    return p.absolute_refractory != 0 && state.refractory_until > from ? state.refractory_until : from;
}

QUELNA_HD inline double phaseDriveValue(const PhaseDrive& drive, std::int64_t t) {
    const double dt = static_cast<double>(t - drive.origin);
    double v = drive.base;
    for (std::int32_t i = 0; i < drive.term_count; ++i) {
        const PhaseTerm& term = drive.terms[i];
        v = v + portableSin(dt * term.omega + term.phase) * term.amplitude;
    }
    return v;
}

// hazard x stochastic_scale and the log of max_hazard over it: fixed per neuron, so a kernel call
// works them out once.
struct HazardScale {
    bool silent = true;  // hazard or stochastic_scale is 0: the neuron never fires by chance
    double hs = 0.0;
    double cap = 0.0;
};

QUELNA_HD inline HazardScale hazardScaleOf(const Firing& f) {
    HazardScale scale;
    if (f.hazard == 0.0 || f.stochastic_scale == 0.0) {
        return scale;
    }
    scale.silent = false;
    scale.hs = f.hazard * f.stochastic_scale;
    scale.cap = portableLog(f.max_hazard / scale.hs);
    return scale;
}

// True when a and b have the same hazard scale: its inputs are bit for bit the same.
QUELNA_HD inline bool sameHazardScale(const Firing& a, const Firing& b) {
    return bitsOf(a.hazard) == bitsOf(b.hazard) && bitsOf(a.stochastic_scale) == bitsOf(b.stochastic_scale) &&
           bitsOf(a.max_hazard) == bitsOf(b.max_hazard);
}

QUELNA_HD inline double hazardWith(const HazardScale& scale, const Firing& f, double x) {
    return scale.silent ? 0.0 : portableExp(minOf(x * f.hazard_beta, scale.cap)) * scale.hs;
}

// The hazard, per second, at drive-above-threshold x.
QUELNA_HD inline double hazardAt(const Firing& f, double x) {
    return hazardWith(hazardScaleOf(f), f, x);
}

QUELNA_HD inline double driveOf(const State& s, double coupling) {
    return s.membrane - coupling * s.adaptation;
}

// The drive without the external part at t.
QUELNA_HD inline double driveAt(const State& state, const Neuron& p, const Firing& f, std::int64_t t) {
    const State s = advancedTo(state, p, t);
    return (s.membrane - s.adaptation * f.adaptation_coupling) + 0.0;
}

// True when, from state.last_update on, the state's drive and membrane stay at most what they are then,
// bit for bit as advanceTracePair computes them: the adaptation is 0 and stays so, and the membrane does
// not leak, is 0, or is finite and positive and decays by a factor exp(-dt / tau_m) <= 1.
QUELNA_HD inline bool driveNeverRises(const State& state, const Neuron& p) {
    if (state.adaptation != 0.0) {
        return false;
    }
    const double m = state.membrane;
    return p.explicit_memory != 0 || m == 0.0 || (p.tau_m > 0 && m > 0.0 && isFiniteValue(m));
}

// An upper bound of the hazard over [from, to] given an upper bound of the external drive there.
QUELNA_HD inline double hazardUpperBoundWith(const HazardScale& scale, const State& state, const Neuron& p,
                                             const Firing& f, std::int64_t from, std::int64_t to,
                                             double phaseBound) {
    const double c = f.adaptation_coupling;
    const std::int64_t s = firstFiringTime(state, p, from);
    if (s > to) {
        return 0.0;
    }
    // At the state's own time an advance changes nothing, and where the drive cannot rise after it, the
    // state at `to` bounds nothing the state at s does not: both are then the state itself, uncopied.
    const bool atStart = s == state.last_update;
    const bool endBelowStart = atStart && driveNeverRises(state, p);
    State moved;
    State later;
    if (!atStart) {
        moved = advancedTo(state, p, s);
    }
    if (!endBelowStart) {
        later = advancedTo(state, p, to);
    }
    const State& a = atStart ? state : moved;
    const State& b = endBelowStart ? state : later;
    double m = maxOf(driveOf(a, c), driveOf(b, c));

    // Clearance may make adaptation fall faster than exponentially: bound both parts separately.
    if (p.adaptation_clearance > 0.0 || p.clearance_pulse > 0.0 || state.clearance > 0.0) {
        m = maxOf(m, maxOf(0.0, maxOf(-c * a.adaptation, -c * b.adaptation)) + maxOf(a.membrane, b.membrane));
    }

    // Otherwise the drive is M exp(-t / tau_m) - cA exp(-t / tau_a), with one stationary point at most.
    const bool plainDecay = p.explicit_memory == 0 && !(p.adaptation_clearance > 0.0) &&
                            !(p.clearance_pulse > 0.0) && !(a.clearance > 0.0);
    if (plainDecay && a.membrane != 0.0 && c * a.adaptation != 0.0) {
        const double o = 1.0 / static_cast<double>(p.tau_m);
        const double r = 1.0 / static_cast<double>(p.tau_a);
        if (o != r) {
            const double q = (o * a.membrane) / (r * (c * a.adaptation));
            if (q > 0.0) {
                const double tau = portableLog(q) / (o - r);
                const double ts = static_cast<double>(s) + tau;
                if (isFiniteValue(tau) && tau > 0.0 && ts > static_cast<double>(s) &&
                    ts < static_cast<double>(to)) {
                    const std::int64_t u = truncateTowardZero(ts);
                    m = maxOf(m, driveOf(advancedTo(state, p, u), c));
                    if (u < to) {
                        m = maxOf(m, driveAt(state, p, f, u + 1));
                    }
                }
            }
        }
    }
    // The margin covers values flushed to zero.
    return hazardWith(scale, f, (((c + 1.0) + (c + 1.0)) * p.epsilon + m + phaseBound) - f.threshold);
}

QUELNA_HD inline double hazardUpperBound(const State& state, const Neuron& p, const Firing& f,
                                         std::int64_t from, std::int64_t to, double phaseBound) {
    return hazardUpperBoundWith(hazardScaleOf(f), state, p, f, from, to, phaseBound);
}

// A hazard above its bound x this is a bound violation.
inline constexpr double kHazardBoundTolerance = 1.000000000001;

struct CandidateDraw {
    std::int64_t time = 0;
    double bound = 0.0;
    bool found = false;
};

// Waits of this many nanoseconds or more are no candidate.
inline constexpr double kLongestCandidateWait = 9e18;

// The next candidate time in [from, end), drawn with the hazard bound over that interval.
QUELNA_HD inline CandidateDraw drawCandidateWith(const HazardScale& scale, const State& state,
                                                 const Neuron& p, const Firing& f, std::int64_t from,
                                                 std::int64_t end, double phaseBound, std::uint64_t& rng) {
    CandidateDraw result;
    if (f.deterministic != 0) {
        return result;
    }
    const std::int64_t s = firstFiringTime(state, p, from);
    if (s >= end) {
        return result;
    }
    const double b = hazardUpperBoundWith(scale, state, p, f, s, end, phaseBound);
    if (b == 0.0) {
        return result;
    }
    result.bound = b;

    double u = uniformDraw(rng);
    if (u == 0.0) {
        u = 0x1p-1022;  // a long but finite wait
    }
    const double w = ((-portableLog(u)) / b) * 1e9;
    if (!isFiniteValue(w) || w >= kLongestCandidateWait) {
        return result;
    }
    std::int64_t step = truncateTowardZero(w >= 0.0 ? w + 0.5 : w - 0.5);
    if (step < 1) {
        step = 1;
    }
    // step < end - s, compared without forming s + step, which may lie beyond the int64 range.
    const std::uint64_t room = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(s);
    if (static_cast<std::uint64_t>(step) < room) {
        result.time = s + step;
        result.found = true;
    }
    return result;
}

QUELNA_HD inline CandidateDraw drawCandidate(const State& state, const Neuron& p, const Firing& f,
                                             std::int64_t from, std::int64_t end, double phaseBound,
                                             std::uint64_t& rng) {
    return drawCandidateWith(hazardScaleOf(f), state, p, f, from, end, phaseBound, rng);
}

}  // namespace Trelvik::Core::Jorv::Kernel
