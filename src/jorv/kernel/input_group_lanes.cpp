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
    lanes_.clear();
}

void InputGroupLanes::add(std::uint32_t slot, const State& state, std::uint64_t rng, const WindowEvent* events,
                          std::uint32_t count) {
    lanes_.push_back({&state, events, events + count, events[0].time, state.last_update, state.membrane, rng, slot, 0});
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
    while (!lanes_.empty()) {
        runGroups(scale, p, f, horizon);
        settle(windowEnd, results, scalar);
    }
}

// One group of every running target: the scalar kernel's steps (eventGroupStep, advanceTracePair,
// drawCandidateWith, hazardUpperBoundWith) with the branches these targets cannot take left out, and
// each exponential or logarithm gathered into one column call.
void InputGroupLanes::runGroups(const HazardScale& scale, const Neuron& p, const Firing& f,
                                std::int64_t horizon) {
    const std::size_t n = lanes_.size();
    in_.resize(n);
    out_.resize(n);
    next_.resize(n);
    bound_.resize(n);
    rising_.resize(n);
    later_.resize(n);
    const double tauM = static_cast<double>(p.tau_m);

    // The decay of the membrane up to the group.
    for (std::size_t j = 0; j < n; ++j) {
        const double dt = static_cast<double>(lanes_[j].at) - static_cast<double>(lanes_[j].last);
        in_[j] = (-dt) / tauM;
    }
    portableExpLanes(in_, out_);

    // The group's input, and the membrane at the horizon where the drive may rise until then (a
    // negative membrane): those targets' exponentials are gathered into the first entries of in_.
    std::size_t rising = 0;
    const bool leaks = p.tau_m > 0;
    const double horizonTime = static_cast<double>(horizon);
    for (std::size_t j = 0; j < n; ++j) {
        Lane& lane = lanes_[j];
        const std::int64_t at = lane.at;
        const double dt = static_cast<double>(at) - static_cast<double>(lane.last);
        double m = lane.membrane;
        if (m != 0.0 && dt != 0.0) {
            m = flushBelow(out_[j] * m, p.epsilon);
        }
        const WindowEvent* first = lane.group;
        const WindowEvent* end = first + 1;
        while (end < lane.end && end->time == at) {
            ++end;
        }
        const auto count = static_cast<std::uint32_t>(end - first);
        const double w = canonicalSum(first, count, KernelEventKind::Input);
        lane.processed += static_cast<std::int32_t>(count);
        m = ((m * p.coincidence_gain) * w + w) + m;
        lane.membrane = m;
        lane.last = at;
        lane.group = end;
        // Written for every target and kept for those that may rise: the sign of a membrane is
        // anyone's guess, and a branch on it would be mispredicted half the time.
        const bool neverRises = (m == 0.0) | (leaks & (m > 0.0) & isFiniteValue(m));
        const double untilHorizon = horizonTime - static_cast<double>(at);
        in_[rising] = (-untilHorizon) / tauM;
        rising_[rising] = static_cast<std::uint32_t>(j);
        later_[j] = m;
        rising += static_cast<std::size_t>(!neverRises & (untilHorizon != 0.0));
    }
    portableExpLanes(std::span<const double>(in_.data(), rising), std::span<double>(out_.data(), rising));
    for (std::size_t k = 0; k < rising; ++k) {
        const std::uint32_t j = rising_[k];
        later_[j] = flushBelow(out_[k] * later_[j], p.epsilon);
    }

    // The hazard bound over the rest of the run: the drive now or at the horizon, whichever is larger.
    const double c = f.adaptation_coupling;
    const double margin = ((c + 1.0) + (c + 1.0)) * p.epsilon;
    for (std::size_t j = 0; j < n; ++j) {
        const double a = c * lanes_[j].source->adaptation;
        const double peak = maxOf(lanes_[j].membrane - a, later_[j] - a);
        bound_[j] = minOf((((margin + peak) + 0.0) - f.threshold) * f.hazard_beta, scale.cap);
    }
    portableExpLanes(bound_, out_);

    // The draw: a uniform from the stream where the bound is not 0, then its logarithm.
    for (std::size_t j = 0; j < n; ++j) {
        const double b = scale.silent ? 0.0 : out_[j] * scale.hs;
        bound_[j] = b;
        double u = 1.0;
        if (b != 0.0) {
            u = uniformDraw(lanes_[j].rng);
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
                const std::int64_t at = lanes_[j].last;
                const std::uint64_t room = static_cast<std::uint64_t>(horizon) - static_cast<std::uint64_t>(at);
                next = static_cast<std::uint64_t>(step) < room ? at + step : -1;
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
    for (std::size_t j = 0; j < lanes_.size(); ++j) {
        const Lane& lane = lanes_[j];
        const bool more = lane.group < lane.end;
        const std::int64_t nextTime = more ? lane.group->time : windowEnd;
        const std::int64_t candidate = next_[j];
        if (candidate >= 0 && candidate < nextTime) {
            scalar[lane.slot] = 1;
            continue;
        }
        if (more) {
            lanes_[kept] = lane;
            lanes_[kept].at = nextTime;
            ++kept;
            continue;
        }
        scalar[lane.slot] = 0;
        WindowResult& r = results[lane.slot];
        r.state = *lane.source;
        r.state.membrane = lane.membrane;
        r.state.last_update = lane.last;
        r.state.candidate_bound = bound_[j];
        r.rng_state = lane.rng;
        r.spike_count = 0;
        r.next_candidate_time = candidate;
        r.next_candidate_bound = bound_[j];
        r.processed_count = lane.processed;
        r.evaluated_count = 0;
        r.accepted_count = 0;
        r.spike_overflow = 0;
        r.bound_violation = 0;
    }
    lanes_.resize(kept);
}

}  // namespace Trelvik::Core::Jorv::Kernel
