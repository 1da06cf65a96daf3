#pragma once
// processTargetWindow: the exact event-driven simulation of one neuron over one window, the reference
// semantics of the substrate. Between events the state moves in closed form; spontaneous spikes come
// from thinning candidates drawn from the neuron's own stream, whose raw state travels in and out with
// the call, so results never depend on how targets are spread over threads or devices. The device
// kernels run this same code and must give the same bits.
//
// The kernel keeps nothing between calls and reports its two failures as result flags (spike_overflow,
// bound_violation), returning at once with an incomplete result. Inputs are trusted: the events of the
// target are sorted by time, and the parameters are valid.

#include <cstdint>

#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/canonical_sum.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/neuron_state_advance.hpp"
#include "jorv/kernel/phase_drive.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Kernel {

namespace TargetWindowDetail {

// The search state of one call: the pending candidate (time d, bound b) and where its search ends.
struct Search {
    HazardScale scale;
    std::int64_t d = -1;
    double b = 0.0;
    std::int64_t searchEnd = 0;
    std::int64_t windowEnd = 0;
    std::int64_t horizon = 0;
};

// False when a ninth spike was due: spike_overflow is set and the caller returns the result at once.
QUELNA_HD inline bool registerSpike(WindowResult& r, const Neuron& p, std::int64_t t, std::uint64_t cause) {
    if (r.spike_count >= kMaxSpikesPerWindow) {
        r.spike_overflow = 1;
        return false;
    }
    r.spike_times[r.spike_count] = t;
    r.spike_causes[r.spike_count] = cause;
    r.spike_count += 1;

    State& s = r.state;
    s.membrane = p.reset;
    s.adaptation = p.adaptation_increment + s.adaptation;
    if (p.clearance_pulse > 0.0) {
        const double q = p.clearance_pulse;
        const double c = s.clearance;
        if (p.clearance_accumulation == kClearanceAdditive) {
            s.clearance = q + c;
        } else if (p.clearance_accumulation == kClearanceSaturating) {
            s.clearance = minOf(q + q, maxOf(0.0, 1.0 - c / (q + q)) * q + c);
        } else {
            s.clearance = maxOf(c, q);
        }
    }
    s.refractory_until = p.refractory + t;
    return true;
}

// The next candidate from t0 on; without one, a neuron with an external drive carries the
// re-evaluation marker to the next window's start, where that window's drive bounds the search.
QUELNA_HD inline void redraw(Search& search, WindowResult& r, const Neuron& p, const Firing& f,
                             const PhaseDrive& drive, std::int64_t t0) {
    const CandidateDraw draw =
        drawCandidateWith(search.scale, r.state, p, f, t0, search.searchEnd, drive.bound, r.rng_state);
    search.d = draw.found ? draw.time : -1;
    search.b = draw.bound;
    if (!draw.found && drive.term_count > 0 && search.windowEnd < search.horizon) {
        search.d = search.windowEnd;
        search.b = -1.0;
    }
}

// Evaluates the candidate at search.d; false when the target stops with an incomplete result (a flag
// says why).
QUELNA_HD inline bool candidateStep(Search& search, WindowResult& r, const Neuron& p, const Firing& f,
                                    const PhaseDrive& drive) {
    const std::int64_t d = search.d;
    const double b = search.b;
    if (b < 0.0) {
        redraw(search, r, p, f, drive, d);
        return true;
    }
    r.processed_count += 1;
    r.evaluated_count += 1;
    const double x = phaseDriveValue(drive, d);
    const State s = advancedTo(r.state, p, d);

    const bool refractory = p.absolute_refractory != 0 && d < s.refractory_until;
    const double lambda =
        refractory ? 0.0
                   : hazardWith(search.scale, f,
                                ((s.membrane - s.adaptation * f.adaptation_coupling) + x) - f.threshold);
    if (lambda > b * kHazardBoundTolerance) {
        r.bound_violation = 1;
        return false;
    }
    r.state = s;

    const double u = uniformDraw(r.rng_state);
    const double ratio = b == 0.0 ? 0.0 : lambda / b;
    if (ratio > u) {
        r.accepted_count += 1;
        if (!registerSpike(r, p, d, kSpontaneousCause)) {
            return false;
        }
    }
    redraw(search, r, p, f, drive, d);
    return true;
}

// Applies the same-time group events[0, count); false when the target stops with an incomplete result.
QUELNA_HD inline bool eventGroupStep(Search& search, WindowResult& r, const Neuron& p, const Firing& f,
                                     const PhaseDrive& drive, const WindowEvent* group, std::uint32_t count) {
    const std::int64_t at = group[0].time;
    bool hasInput = false;
    bool hasClearance = false;
    bool onlyCandidates = true;
    std::uint64_t cause = kSpontaneousCause;
    std::int64_t hold = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const WindowEvent& e = group[i];
        if (e.kind == KernelEventKind::Candidate) {
            continue;
        }
        onlyCandidates = false;
        r.processed_count += 1;
        if (e.kind == KernelEventKind::Input) {
            cause = hasInput && cause < e.handle ? cause : e.handle;
            hasInput = true;
        } else if (e.kind == KernelEventKind::Hold) {
            hold = e.aux > hold ? e.aux : hold;
        } else if (e.kind == KernelEventKind::Clearance) {
            hasClearance = true;
        }
    }
    if (onlyCandidates) {
        return true;
    }

    State& state = r.state;
    advanceTracePair(state, p, at);
    if (hold > state.refractory_until) {
        state.refractory_until = hold;
    }
    if (hasClearance) {
        state.clearance = canonicalSum(group, count, KernelEventKind::Clearance) + state.clearance;
    }
    if (hasInput) {
        const double w = canonicalSum(group, count, KernelEventKind::Input);
        state.membrane = ((state.membrane * p.coincidence_gain) * w + w) + state.membrane;
        if (f.deterministic != 0) {
            const double x = phaseDriveValue(drive, at);
            const State s = advancedTo(state, p, at);
            const bool refractory = p.absolute_refractory != 0 && at < s.refractory_until;
            if (!refractory && (s.membrane - s.adaptation * f.adaptation_coupling) + x > f.threshold &&
                !registerSpike(r, p, at, cause)) {
                return false;
            }
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (group[i].kind != KernelEventKind::Force) {
            continue;
        }
        const bool refractory = p.absolute_refractory != 0 && at < state.refractory_until;
        if (!refractory && !registerSpike(r, p, at, group[i].handle)) {
            return false;
        }
    }
    redraw(search, r, p, f, drive, state.last_update);
    return true;
}

}  // namespace TargetWindowDetail

// Runs one target over the window ending (exclusively) at windowEnd into r, with the hazard scale of f
// worked out by the caller (hazardScaleOf(f), the same for every call with the same hazard,
// stochastic_scale and max_hazard); events[0, count) are its events, sorted by time. Every field of r is
// set (spike slots past spike_count to zero), so r may hold anything before; none of the inputs may lie
// in r. Events at or after windowEnd are never applied.
QUELNA_HD inline void processTargetWindowInto(WindowResult& r, const HazardScale& scale, const State& state0,
                                              std::uint64_t rng, const Neuron& p, const Firing& f,
                                              const WindowEvent* events, std::uint32_t count,
                                              std::int64_t windowEnd, std::int64_t horizon,
                                              const PhaseDrive& drive, std::int64_t pendingTime,
                                              double pendingBound) {
    using namespace TargetWindowDetail;
    r.state = state0;
    r.rng_state = rng;
    r.spike_count = 0;
    for (int k = 0; k < kMaxSpikesPerWindow; ++k) {
        r.spike_times[k] = 0;
        r.spike_causes[k] = 0;
    }
    r.next_candidate_time = -1;
    r.next_candidate_bound = 0.0;
    r.processed_count = 0;
    r.evaluated_count = 0;
    r.accepted_count = 0;
    r.spike_overflow = 0;
    r.bound_violation = 0;
    Search search;
    search.scale = scale;
    search.d = pendingTime;
    search.b = pendingBound;
    search.searchEnd = drive.term_count > 0 ? windowEnd : horizon;
    search.windowEnd = windowEnd;
    search.horizon = horizon;

    std::uint32_t j = 0;
    for (;;) {
        const bool moreEvents = j < count && events[j].time < windowEnd;
        const std::int64_t nextTime = moreEvents ? events[j].time : windowEnd;
        if (search.d >= 0 && search.d < nextTime) {
            if (!candidateStep(search, r, p, f, drive)) {
                return;
            }
            continue;
        }
        if (!moreEvents) {
            break;
        }
        std::uint32_t groupEnd = j + 1;
        while (groupEnd < count && events[groupEnd].time == events[j].time) {
            ++groupEnd;
        }
        const bool complete = eventGroupStep(search, r, p, f, drive, events + j, groupEnd - j);
        j = groupEnd;
        if (!complete) {
            return;
        }
    }
    r.next_candidate_time = search.d;
    r.next_candidate_bound = search.b;
    r.state.candidate_bound = search.b;
}

// Runs one target over the window ending (exclusively) at windowEnd; events[0, count) are its events,
// sorted by time. Events at or after windowEnd are never applied.
QUELNA_HD inline WindowResult processTargetWindow(const State& state0, std::uint64_t rng, const Neuron& p,
                                                  const Firing& f, const WindowEvent* events,
                                                  std::uint32_t count, std::int64_t windowEnd,
                                                  std::int64_t horizon, const PhaseDrive& drive,
                                                  std::int64_t pendingTime, double pendingBound) {
    WindowResult r;
    processTargetWindowInto(r, hazardScaleOf(f), state0, rng, p, f, events, count, windowEnd, horizon, drive,
                            pendingTime, pendingBound);
    return r;
}

}  // namespace Trelvik::Core::Jorv::Kernel
