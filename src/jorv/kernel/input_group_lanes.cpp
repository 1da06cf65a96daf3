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

bool inputGroupTargetFits(const State& state, const Neuron& p, const WindowEvent* events, std::uint32_t count,
                          std::int64_t windowEnd, std::int64_t horizon, std::int64_t pendingTime) {
    if (count == 0) {
        return false;
    }
    const std::int64_t at = events[0].time;
    const std::int64_t last = events[count - 1].time;
    if (last >= windowEnd || last >= horizon || (pendingTime >= 0 && pendingTime < at)) {
        return false;
    }
    if (state.adaptation != 0.0 || state.clearance != 0.0 ||
        (p.absolute_refractory != 0 && state.refractory_until > at)) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (events[i].kind != KernelEventKind::Input) {
            return false;
        }
    }
    return true;
}

void InputGroupLanes::run(std::span<const InputGroupTarget> targets, const HazardScale& scale, const Neuron& p,
                          const Firing& f, std::int64_t windowEnd, std::int64_t horizon,
                          std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    const std::size_t n = targets.size();
    active_.resize(n);
    group_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        WindowResult& r = results[i];
        r.state = targets[i].state;
        r.rng_state = targets[i].rng;
        r.spike_count = 0;
        r.processed_count = 0;
        r.evaluated_count = 0;
        r.accepted_count = 0;
        r.spike_overflow = 0;
        r.bound_violation = 0;
        scalar[i] = 0;
        active_[i] = static_cast<std::uint32_t>(i);
    }
    while (!active_.empty()) {
        runGroups(targets, scale, p, f, horizon, results);
        // A candidate before the next group, or inside the window after the last, is the scalar
        // kernel's to evaluate.
        std::size_t kept = 0;
        for (const std::uint32_t i : active_) {
            const InputGroupTarget& t = targets[i];
            const std::uint32_t next = group_[i];
            const std::int64_t nextTime = next < t.count ? t.events[next].time : windowEnd;
            const std::int64_t candidate = results[i].next_candidate_time;
            if (candidate >= 0 && candidate < nextTime) {
                scalar[i] = 1;
            } else if (next < t.count) {
                active_[kept++] = i;
            }
        }
        active_.resize(kept);
    }
}

// One group of every running target: the scalar kernel's steps (eventGroupStep, advanceTracePair,
// drawCandidateWith, hazardUpperBoundWith) with the branches these targets cannot take left out, and
// each exponential or logarithm gathered into one column call. Moves group_ past the group.
void InputGroupLanes::runGroups(std::span<const InputGroupTarget> targets, const HazardScale& scale,
                                const Neuron& p, const Firing& f, std::int64_t horizon,
                                std::span<WindowResult> results) {
    const std::size_t n = active_.size();
    in_.resize(n);
    out_.resize(n);
    membrane_.resize(n);
    bound_.resize(n);
    const double tauM = static_cast<double>(p.tau_m);
    const auto exps = [&] { portableExpLanes(in_, out_); };
    const auto timeOf = [&](std::uint32_t i) { return targets[i].events[group_[i]].time; };

    // The decay of the membrane up to the group.
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t i = active_[j];
        const double dt = static_cast<double>(timeOf(i)) - static_cast<double>(results[i].state.last_update);
        in_[j] = (-dt) / tauM;
    }
    exps();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t i = active_[j];
        const InputGroupTarget& t = targets[i];
        State& s = results[i].state;
        const std::int64_t at = timeOf(i);
        const double dt = static_cast<double>(at) - static_cast<double>(s.last_update);
        double m = s.membrane;
        if (m != 0.0 && dt != 0.0) {
            m = flushBelow(out_[j] * m, p.epsilon);
        }
        std::uint32_t end = group_[i] + 1;
        while (end < t.count && t.events[end].time == at) {
            ++end;
        }
        const double w = canonicalSum(t.events + group_[i], end - group_[i], KernelEventKind::Input);
        results[i].processed_count += static_cast<std::int32_t>(end - group_[i]);
        membrane_[j] = ((m * p.coincidence_gain) * w + w) + m;
        s.membrane = membrane_[j];
        s.last_update = at;
    }

    // The membrane at the horizon, only where the drive may rise until then (a negative membrane):
    // those targets' exponentials are gathered into the first entries of the columns.
    rising_.clear();
    for (std::size_t j = 0; j < n; ++j) {
        const double m = membrane_[j];
        const bool neverRises = m == 0.0 || (p.tau_m > 0 && m > 0.0 && isFiniteValue(m));
        const double dt = static_cast<double>(horizon) - static_cast<double>(timeOf(active_[j]));
        if (!neverRises && m != 0.0 && dt != 0.0) {
            in_[rising_.size()] = (-dt) / tauM;
            rising_.push_back(static_cast<std::uint32_t>(j));
        }
    }
    portableExpLanes(std::span<const double>(in_.data(), rising_.size()),
                     std::span<double>(out_.data(), rising_.size()));
    later_.assign(membrane_.begin(), membrane_.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t k = 0; k < rising_.size(); ++k) {
        later_[rising_[k]] = flushBelow(out_[k] * membrane_[rising_[k]], p.epsilon);
    }
    const double c = f.adaptation_coupling;
    const double margin = ((c + 1.0) + (c + 1.0)) * p.epsilon;
    for (std::size_t j = 0; j < n; ++j) {
        const double a = results[active_[j]].state.adaptation;
        const double peak = maxOf(membrane_[j] - c * a, later_[j] - c * a);
        in_[j] = minOf((((margin + peak) + 0.0) - f.threshold) * f.hazard_beta, scale.cap);
    }
    exps();

    // The draw: a uniform from the stream where the bound is not 0, then its logarithm.
    for (std::size_t j = 0; j < n; ++j) {
        WindowResult& r = results[active_[j]];
        bound_[j] = scale.silent ? 0.0 : out_[j] * scale.hs;
        in_[j] = 1.0;
        if (bound_[j] != 0.0) {
            const double u = uniformDraw(r.rng_state);
            in_[j] = u == 0.0 ? 0x1p-1022 : u;
        }
    }
    portableLogLanes(in_, out_);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t i = active_[j];
        WindowResult& r = results[i];
        const std::int64_t at = r.state.last_update;
        const double b = bound_[j];
        std::int64_t next = -1;
        if (b != 0.0) {
            const double wait = ((-out_[j]) / b) * 1e9;
            if (isFiniteValue(wait) && wait < kLongestCandidateWait) {
                std::int64_t step = truncateTowardZero(wait >= 0.0 ? wait + 0.5 : wait - 0.5);
                step = step < 1 ? 1 : step;
                const std::uint64_t room = static_cast<std::uint64_t>(horizon) - static_cast<std::uint64_t>(at);
                next = static_cast<std::uint64_t>(step) < room ? at + step : -1;
            }
        }
        r.state.candidate_bound = b;
        r.next_candidate_time = next;
        r.next_candidate_bound = b;
        std::uint32_t end = group_[i] + 1;
        while (end < targets[i].count && targets[i].events[end].time == at) {
            ++end;
        }
        group_[i] = end;
    }
}

}  // namespace Trelvik::Core::Jorv::Kernel
