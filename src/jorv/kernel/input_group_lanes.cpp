#include "jorv/kernel/input_group_lanes.hpp"

#include "jorv/kernel/canonical_sum.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/kernel/portable_math_lanes.hpp"
#include "jorv/kernel/truncate_toward_zero.hpp"

namespace Trelvik::Core::Jorv::Kernel {

bool inputGroupLanesFit(const Neuron& p, const Firing& f) {
    return f.deterministic == 0 && p.explicit_memory == 0 && !(p.adaptation_clearance > 0.0) &&
           !(p.clearance_pulse > 0.0) && isFiniteValue(f.adaptation_coupling);
}

void InputGroupLanes::clear() {
    slot_.clear();
    source_.clear();
    group_.clear();
    end_.clear();
    at_.clear();
    last_.clear();
    membrane_.clear();
    rng_.clear();
    processed_.clear();
}

void InputGroupLanes::add(std::uint32_t slot, const State& state, std::uint64_t rng, const WindowEvent* events,
                          std::uint32_t count) {
    slot_.push_back(slot);
    source_.push_back(&state);
    group_.push_back(events);
    end_.push_back(events + count);
    at_.push_back(events[0].time);
    last_.push_back(state.last_update);
    membrane_.push_back(state.membrane);
    rng_.push_back(rng);
    processed_.push_back(0);
}

void InputGroupLanes::run(std::span<const InputGroupTarget> targets, const HazardScale& scale, const Neuron& p,
                          const Firing& f, std::int64_t windowEnd, std::int64_t horizon,
                          std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    clear();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const InputGroupTarget& t = targets[i];
        add(static_cast<std::uint32_t>(i), t.state, t.rng, t.events, t.count);
    }
    run(scale, p, f, windowEnd, horizon, results, scalar);
}

void InputGroupLanes::run(const HazardScale& scale, const Neuron& p, const Firing& f, std::int64_t windowEnd,
                          std::int64_t horizon, std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    while (!slot_.empty()) {
        runGroups(scale, p, f, horizon);
        settle(windowEnd, results, scalar);
    }
}

// One group of every running target: the scalar kernel's steps (eventGroupStep, advanceTracePair,
// drawCandidateWith, hazardUpperBoundWith) with the branches these targets cannot take left out, and
// each exponential or logarithm gathered into one column call.
void InputGroupLanes::runGroups(const HazardScale& scale, const Neuron& p, const Firing& f,
                                std::int64_t horizon) {
    const std::size_t n = slot_.size();
    in_.resize(n);
    out_.resize(n);
    next_.resize(n);
    bound_.resize(n);
    rising_.resize(n);
    const double tauM = static_cast<double>(p.tau_m);

    // The decay of the membrane up to the group.
    for (std::size_t j = 0; j < n; ++j) {
        const double dt = static_cast<double>(at_[j]) - static_cast<double>(last_[j]);
        in_[j] = (-dt) / tauM;
    }
    portableExpLanes(in_, out_);

    // The group's input, and the membrane at the horizon where the drive may rise until then (a
    // negative membrane): those targets' exponentials are gathered into the first entries of in_.
    std::size_t rising = 0;
    const bool leaks = p.tau_m > 0;
    const double horizonTime = static_cast<double>(horizon);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t at = at_[j];
        const double dt = static_cast<double>(at) - static_cast<double>(last_[j]);
        double m = membrane_[j];
        if (m != 0.0 && dt != 0.0) {
            m = flushBelow(out_[j] * m, p.epsilon);
        }
        const WindowEvent* first = group_[j];
        const WindowEvent* end = first + 1;
        while (end < end_[j] && end->time == at) {
            ++end;
        }
        const auto count = static_cast<std::uint32_t>(end - first);
        const double w = canonicalSum(first, count, KernelEventKind::Input);
        processed_[j] += static_cast<std::int32_t>(count);
        m = ((m * p.coincidence_gain) * w + w) + m;
        membrane_[j] = m;
        last_[j] = at;
        group_[j] = end;
        const bool neverRises = m == 0.0 || (leaks && m > 0.0 && isFiniteValue(m));
        const double untilHorizon = horizonTime - static_cast<double>(at);
        if (!neverRises && untilHorizon != 0.0) {
            in_[rising] = (-untilHorizon) / tauM;
            rising_[rising++] = static_cast<std::uint32_t>(j);
        }
    }
    portableExpLanes(std::span<const double>(in_.data(), rising), std::span<double>(out_.data(), rising));

    // The hazard bound over the rest of the run: the drive now or at the horizon, whichever is larger.
    const double c = f.adaptation_coupling;
    const double margin = ((c + 1.0) + (c + 1.0)) * p.epsilon;
    const auto boundArgument = [&](std::size_t j, double later) {
        const double a = c * source_[j]->adaptation;
        const double peak = maxOf(membrane_[j] - a, later - a);
        return minOf((((margin + peak) + 0.0) - f.threshold) * f.hazard_beta, scale.cap);
    };
    for (std::size_t j = 0, k = 0; j < n; ++j) {
        double later = membrane_[j];
        if (k < rising && rising_[k] == j) {
            later = flushBelow(out_[k++] * later, p.epsilon);
        }
        bound_[j] = boundArgument(j, later);
    }
    portableExpLanes(bound_, out_);

    // The draw: a uniform from the stream where the bound is not 0, then its logarithm.
    for (std::size_t j = 0; j < n; ++j) {
        const double b = scale.silent ? 0.0 : out_[j] * scale.hs;
        bound_[j] = b;
        double u = 1.0;
        if (b != 0.0) {
            u = uniformDraw(rng_[j]);
            u = u == 0.0 ? 0x1p-1022 : u;
        }
        in_[j] = u;
    }
    portableLogLanes(in_, out_);
    for (std::size_t j = 0; j < n; ++j) {
        const double b = bound_[j];
        std::int64_t next = -1;
        if (b != 0.0) {
            const double wait = ((-out_[j]) / b) * 1e9;
            if (isFiniteValue(wait) && wait < kLongestCandidateWait) {
                std::int64_t step = truncateTowardZero(wait >= 0.0 ? wait + 0.5 : wait - 0.5);
                step = step < 1 ? 1 : step;
                const std::uint64_t room =
                    static_cast<std::uint64_t>(horizon) - static_cast<std::uint64_t>(last_[j]);
                next = static_cast<std::uint64_t>(step) < room ? last_[j] + step : -1;
            }
        }
        next_[j] = next;
    }
}

// A candidate before the next group, or inside the window after the last, is the scalar kernel's to
// evaluate; a target without more groups is done.
void InputGroupLanes::settle(std::int64_t windowEnd, std::span<WindowResult> results,
                             std::span<std::uint8_t> scalar) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < slot_.size(); ++j) {
        const bool more = group_[j] < end_[j];
        const std::int64_t nextTime = more ? group_[j]->time : windowEnd;
        const std::int64_t candidate = next_[j];
        const std::uint32_t slot = slot_[j];
        if (candidate >= 0 && candidate < nextTime) {
            scalar[slot] = 1;
            continue;
        }
        if (more) {
            slot_[kept] = slot;
            source_[kept] = source_[j];
            group_[kept] = group_[j];
            end_[kept] = end_[j];
            at_[kept] = nextTime;
            last_[kept] = last_[j];
            membrane_[kept] = membrane_[j];
            rng_[kept] = rng_[j];
            processed_[kept] = processed_[j];
            ++kept;
            continue;
        }
        scalar[slot] = 0;
        WindowResult& r = results[slot];
        r.state = *source_[j];
        r.state.membrane = membrane_[j];
        r.state.last_update = last_[j];
        r.state.candidate_bound = bound_[j];
        r.rng_state = rng_[j];
        r.spike_count = 0;
        r.next_candidate_time = candidate;
        r.next_candidate_bound = bound_[j];
        r.processed_count = processed_[j];
        r.evaluated_count = 0;
        r.accepted_count = 0;
        r.spike_overflow = 0;
        r.bound_violation = 0;
    }
    slot_.resize(kept);
    source_.resize(kept);
    group_.resize(kept);
    end_.resize(kept);
    at_.resize(kept);
    last_.resize(kept);
    membrane_.resize(kept);
    rng_.resize(kept);
    processed_.resize(kept);
}

}  // namespace Trelvik::Core::Jorv::Kernel
