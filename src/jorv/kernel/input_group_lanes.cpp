#include "jorv/kernel/input_group_lanes.hpp"

#include <algorithm>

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

namespace {

// The exponent of the membrane's decay from `from` to `to`, as advanceTracePair forms it.
double decayExponent(std::int64_t from, std::int64_t to, double tauM) {
    const double dt = static_cast<double>(to) - static_cast<double>(from);
    return (-dt) / tauM;
}

}  // namespace

void InputGroupLanes::run(const HazardScale& scale, const Neuron& p, const Firing& f, std::int64_t windowEnd,
                          std::int64_t horizon, std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    // Targets only leave, so the columns sized here serve every group; the lane math's arguments hold
    // a decay to the horizon and one to the end of a hold per target at most.
    const std::size_t n = lanes_.size();
    in_.resize(2 * n);
    out_.resize(2 * n);
    from_.resize(n);
    bound_.resize(n);
    moved_.resize(n);
    later_.resize(n);
    rising_.resize(n);
    const double tauM = static_cast<double>(p.tau_m);
    for (std::size_t j = 0; j < n; ++j) {
        in_[j] = decayExponent(lanes_[j].last, lanes_[j].group->time, tauM);
    }
    while (!lanes_.empty()) {
        runGroups(scale, p, f, horizon);
        settle(p, windowEnd, horizon, results, scalar);
    }
}

// One group of every running target: the scalar kernel's steps (eventGroupStep, advanceTracePair,
// drawCandidateWith, hazardUpperBoundWith) with the branches these targets cannot take left out, and
// each exponential or logarithm gathered into one column call. in_ holds each target's decay exponent
// up to its group.
void InputGroupLanes::runGroups(const HazardScale& scale, const Neuron& p, const Firing& f,
                                std::int64_t horizon) {
    const std::size_t n = lanes_.size();
    const double tauM = static_cast<double>(p.tau_m);
    portableExpLanes(std::span<const double>(in_.data(), n), std::span<double>(out_.data(), n));

    // The group's input, and the membrane where the bound takes it. Where the drive may rise until the
    // horizon, or a hold puts off the first firing time, that is also the membrane at the horizon:
    // those targets' exponentials are gathered into the first entries of in_, and those at the end of
    // a hold into heldIn_.
    const bool leaks = p.tau_m > 0;
    const bool holds = p.absolute_refractory != 0;
    const double horizonTime = static_cast<double>(horizon);
    const double c = f.adaptation_coupling;
    const double a = c * 0.0;  // every running target's adaptation is +0.0
    const double margin = ((c + 1.0) + (c + 1.0)) * p.epsilon;
    held_.clear();
    heldIn_.clear();
    std::size_t rising = 0;
    for (std::size_t j = 0; j < n; ++j) {
        Lane& lane = lanes_[j];
        const WindowEvent* first = lane.group;
        const std::int64_t at = first->time;
        const double dt = static_cast<double>(at) - static_cast<double>(lane.last);
        double m = lane.membrane;
        if (m != 0.0 && dt != 0.0) {
            m = flushBelow(out_[j] * m, p.epsilon);
        }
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
        const std::int64_t from = holds && lane.refractoryUntil > at ? lane.refractoryUntil : at;
        const bool held = from != at;
        if (held) [[unlikely]] {
            const double untilFree = static_cast<double>(from) - static_cast<double>(at);
            if (m != 0.0 && untilFree != 0.0) {
                held_.push_back(static_cast<std::uint32_t>(j));
                heldIn_.push_back((-untilFree) / tauM);
            }
        }
        from_[j] = from;
        moved_[j] = m;
        later_[j] = m;
        // Written for every target and kept for those that may rise: the sign of a membrane is
        // anyone's guess, and a branch on it would be mispredicted half the time. After a hold the
        // bound always takes the membrane at the horizon, decayed unless it is 0.
        const bool neverRises = (m == 0.0) | (leaks & (m > 0.0) & isFiniteValue(m));
        const double untilHorizon = horizonTime - static_cast<double>(at);
        in_[rising] = (-untilHorizon) / tauM;
        rising_[rising] = static_cast<std::uint32_t>(j);
        rising += static_cast<std::size_t>((m != 0.0) & (held | !neverRises) & (untilHorizon != 0.0));
    }
    const std::size_t held = held_.size();
    std::copy(heldIn_.begin(), heldIn_.end(), in_.begin() + static_cast<std::ptrdiff_t>(rising));
    portableExpLanes(std::span<const double>(in_.data(), rising + held),
                     std::span<double>(out_.data(), rising + held));
    for (std::size_t k = 0; k < rising; ++k) {
        const std::uint32_t j = rising_[k];
        later_[j] = flushBelow(out_[k] * later_[j], p.epsilon);
    }
    for (std::size_t k = 0; k < held; ++k) {
        const std::uint32_t j = held_[k];
        moved_[j] = flushBelow(out_[rising + k] * moved_[j], p.epsilon);
    }
    // Over the columns alone, so that the compiler may take two targets per instruction.
    for (std::size_t j = 0; j < n; ++j) {
        const double peak = maxOf(moved_[j] - a, later_[j] - a);
        bound_[j] = minOf((((margin + peak) + 0.0) - f.threshold) * f.hazard_beta, scale.cap);
    }

    // The hazard bound over the rest of the run, then a uniform from the stream where it is not 0 and
    // its logarithm. A hold lasting to the horizon leaves nothing to draw.
    portableExpLanes(std::span<const double>(bound_.data(), n), std::span<double>(out_.data(), n));
    for (std::size_t j = 0; j < n; ++j) {
        const double b = scale.silent || from_[j] >= horizon ? 0.0 : out_[j] * scale.hs;
        bound_[j] = b;
        double u = 1.0;
        if (b != 0.0) {
            u = uniformDraw(lanes_[j].rng);
            u = u == 0.0 ? 0x1p-1022 : u;
        }
        in_[j] = u;
    }
    portableLogLanes(std::span<const double>(in_.data(), n), std::span<double>(out_.data(), n));
    // The waits in a loop of their own, so that their divisions overlap instead of holding up the
    // branches that use them; those with a bound of 0 are never read.
    for (std::size_t j = 0; j < n; ++j) {
        out_[j] = ((-out_[j]) / bound_[j]) * 1e9;
    }
}

// The candidate from each target's wait (in out_): one before the next group, or inside the window after the
// last, is the scalar kernel's to evaluate; a target without more groups is done.
void InputGroupLanes::settle(const Neuron& p, std::int64_t windowEnd, std::int64_t horizon,
                             std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    const double tauM = static_cast<double>(p.tau_m);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < lanes_.size(); ++j) {
        const Lane& lane = lanes_[j];
        const double b = bound_[j];
        std::int64_t candidate = -1;
        if (b != 0.0) {
            const double wait = out_[j];
            if (isFiniteValue(wait) && wait < kLongestCandidateWait) {
                std::int64_t step = truncateTowardZero(wait >= 0.0 ? wait + 0.5 : wait - 0.5);
                step = step < 1 ? 1 : step;
                const std::int64_t from = from_[j];
                const std::uint64_t room = static_cast<std::uint64_t>(horizon) - static_cast<std::uint64_t>(from);
                candidate = static_cast<std::uint64_t>(step) < room ? from + step : -1;
            }
        }
        const bool more = lane.group < lane.end;
        const std::int64_t nextTime = more ? lane.group->time : windowEnd;
        if (candidate >= 0 && candidate < nextTime) {
            scalar[lane.slot] = 1;
            continue;
        }
        if (more) {
            lanes_[kept] = lane;
            in_[kept] = decayExponent(lane.last, nextTime, tauM);
            ++kept;
            continue;
        }
        scalar[lane.slot] = 0;
        WindowResult& r = results[lane.slot];
        r.state.membrane = lane.membrane;
        r.state.adaptation = 0.0;
        r.state.clearance = 0.0;
        r.state.last_update = lane.last;
        r.state.refractory_until = lane.refractoryUntil;
        r.state.candidate_bound = b;
        r.rng_state = lane.rng;
        r.spike_count = 0;
        r.next_candidate_time = candidate;
        r.next_candidate_bound = b;
        r.processed_count = lane.processed;
        r.evaluated_count = 0;
        r.accepted_count = 0;
        r.spike_overflow = 0;
        r.bound_violation = 0;
    }
    lanes_.resize(kept);
}

}  // namespace Trelvik::Core::Jorv::Kernel
