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

// v != 0.0 (a NaN included) and v > 0.0 with v finite, read from the bits: the compares would each
// take a second test for the unordered case.
bool nonZero(double v) {
    return (bitsOf(v) << 1) != 0;
}
bool positiveFinite(double v) {
    return bitsOf(v) - 1 < 0x7FEFFFFFFFFFFFFFULL;
}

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
    // The columns through plain pointers: to the compiler, storing a lane's next group could change
    // any vector's own pointer, and every column would be reloaded for every target.
    const std::size_t n = lanes_.size();
    Lane* const lanes = lanes_.data();
    double* const in = in_.data();
    double* const out = out_.data();
    std::int64_t* const from = from_.data();
    double* const bound = bound_.data();
    double* const moved = moved_.data();
    double* const later = later_.data();
    std::uint32_t* const risingAt = rising_.data();
    const double tauM = static_cast<double>(p.tau_m);
    const double epsilon = p.epsilon;
    const double gain = p.coincidence_gain;
    portableExpLanes(std::span<const double>(in, n), std::span<double>(out, n));

    // The group's input, and the membrane where the bound takes it. Where the drive may rise until the
    // horizon, or a hold puts off the first firing time, that is also the membrane at the horizon:
    // those targets' exponentials are gathered into the first entries of in_, and those at the end of
    // a hold into heldIn_.
    const bool leaks = p.tau_m > 0;
    const bool holds = p.absolute_refractory != 0;
    const double horizonTime = static_cast<double>(horizon);
    const double c = f.adaptation_coupling;
    const double a = c * 0.0;  // every running target's adaptation is +0.0
    const double margin = ((c + 1.0) + (c + 1.0)) * epsilon;
    held_.clear();
    heldIn_.clear();
    std::size_t rising = 0;
    for (std::size_t j = 0; j < n; ++j) {
        Lane& lane = lanes[j];
        const WindowEvent* first = lane.group;
        const std::int64_t at = first->time;
        const double dt = static_cast<double>(at) - static_cast<double>(lane.last);
        double m = lane.membrane;
        if (nonZero(m) & nonZero(dt)) {
            m = flushBelow(out[j] * m, epsilon);
        }
        // The event after the group where the target has one, else its own last, and one test of both
        // whether there is one and whether it shares the time: most groups are one event, and whether
        // a target has more of them is anyone's guess.
        const WindowEvent* end = first + 1;
        for (;;) {
            const auto outside = static_cast<std::uint64_t>(end >= lane.end);
            const WindowEvent* next = end - outside;
            if (((static_cast<std::uint64_t>(next->time) ^ static_cast<std::uint64_t>(at)) | outside) != 0) {
                break;
            }
            ++end;
        }
        const auto count = static_cast<std::uint32_t>(end - first);
        const double w = canonicalSum(first, count, KernelEventKind::Input);
        lane.processed += static_cast<std::int32_t>(count);
        m = ((m * gain) * w + w) + m;
        lane.membrane = m;
        lane.last = at;
        lane.group = end;
        const std::int64_t start = holds && lane.refractoryUntil > at ? lane.refractoryUntil : at;
        const bool held = start != at;
        if (held) [[unlikely]] {
            const double untilFree = static_cast<double>(start) - static_cast<double>(at);
            if (nonZero(m) & nonZero(untilFree)) {
                held_.push_back(static_cast<std::uint32_t>(j));
                heldIn_.push_back((-untilFree) / tauM);
            }
        }
        from[j] = start;
        moved[j] = m;
        later[j] = m;
        // Written for every target and kept for those that may rise: the sign of a membrane is
        // anyone's guess, and a branch on it would be mispredicted half the time. After a hold the
        // bound always takes the membrane at the horizon, decayed unless it is 0. A membrane that
        // is not 0 never rises where it leaks and is positive and finite.
        const bool decays = leaks & positiveFinite(m);
        const double untilHorizon = horizonTime - static_cast<double>(at);
        in[rising] = (-untilHorizon) / tauM;
        risingAt[rising] = static_cast<std::uint32_t>(j);
        rising += static_cast<std::size_t>(nonZero(m) & (held | !decays) & nonZero(untilHorizon));
    }
    const std::size_t held = held_.size();
    std::copy(heldIn_.begin(), heldIn_.end(), in + rising);
    portableExpLanes(std::span<const double>(in, rising + held), std::span<double>(out, rising + held));
    for (std::size_t k = 0; k < rising; ++k) {
        const std::uint32_t j = risingAt[k];
        later[j] = flushBelow(out[k] * later[j], epsilon);
    }
    for (std::size_t k = 0; k < held; ++k) {
        const std::uint32_t j = held_[k];
        moved[j] = flushBelow(out[rising + k] * moved[j], epsilon);
    }
    // Over the columns alone, so that the compiler may take two targets per instruction.
    const double threshold = f.threshold;
    const double beta = f.hazard_beta;
    const double cap = scale.cap;
    for (std::size_t j = 0; j < n; ++j) {
        const double peak = maxOf(moved[j] - a, later[j] - a);
        bound[j] = minOf((((margin + peak) + 0.0) - threshold) * beta, cap);
    }

    // The hazard bound over the rest of the run, then a uniform from the stream where it is not 0 and
    // its logarithm. A hold lasting to the horizon leaves nothing to draw.
    portableExpLanes(std::span<const double>(bound, n), std::span<double>(out, n));
    const bool silent = scale.silent;
    const double hs = scale.hs;
    for (std::size_t j = 0; j < n; ++j) {
        const double b = silent || from[j] >= horizon ? 0.0 : out[j] * hs;
        bound[j] = b;
        double u = 1.0;
        if (b != 0.0) {
            u = uniformDraw(lanes[j].rng);
            u = u == 0.0 ? 0x1p-1022 : u;
        }
        in[j] = u;
    }
    portableLogLanes(std::span<const double>(in, n), std::span<double>(out, n));
    // The waits in a loop of their own, so that their divisions overlap instead of holding up the
    // branches that use them; those with a bound of 0 are never read.
    for (std::size_t j = 0; j < n; ++j) {
        out[j] = ((-out[j]) / bound[j]) * 1e9;
    }
}

// The candidate from each target's wait (in out_): one before the next group, or inside the window after the
// last, is the scalar kernel's to evaluate; a target without more groups is done.
void InputGroupLanes::settle(const Neuron& p, std::int64_t windowEnd, std::int64_t horizon,
                             std::span<WindowResult> results, std::span<std::uint8_t> scalar) {
    const double tauM = static_cast<double>(p.tau_m);
    const std::size_t n = lanes_.size();
    Lane* const lanes = lanes_.data();
    double* const in = in_.data();
    const double* const out = out_.data();
    const std::int64_t* const from = from_.data();
    const double* const bound = bound_.data();
    WindowResult* const result = results.data();
    std::uint8_t* const toScalar = scalar.data();
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const Lane& lane = lanes[j];
        const double b = bound[j];
        std::int64_t candidate = -1;
        if (b != 0.0) {
            const double wait = out[j];
            if (isFiniteValue(wait) && wait < kLongestCandidateWait) {
                std::int64_t step = truncateTowardZero(wait >= 0.0 ? wait + 0.5 : wait - 0.5);
                step = step < 1 ? 1 : step;
                const std::int64_t start = from[j];
                const std::uint64_t room = static_cast<std::uint64_t>(horizon) - static_cast<std::uint64_t>(start);
                candidate = static_cast<std::uint64_t>(step) < room ? start + step : -1;
            }
        }
        const bool more = lane.group < lane.end;
        const std::int64_t nextTime = more ? lane.group->time : windowEnd;
        if (candidate >= 0 && candidate < nextTime) {
            toScalar[lane.slot] = 1;
            continue;
        }
        if (more) {
            in[kept] = decayExponent(lane.last, nextTime, tauM);
            lanes[kept] = lane;
            ++kept;
            continue;
        }
        toScalar[lane.slot] = 0;
        WindowResult& r = result[lane.slot];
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
