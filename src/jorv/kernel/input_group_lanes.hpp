#pragma once
// The window kernel for many targets at once, in the commonest case of a recurrent network: the
// target's window holds only input events, with no pending candidate before them, and its neuron has
// no adaptation, clearance or refractory hold there. For each group of same-time inputs, the advance
// to the group, the input, the hazard bound and the redraw of the candidate are then one fixed
// sequence of operations, run over all such targets side by side (group by group) with the
// exponentials and logarithms of the lane math; each result is bit for bit what
// processTargetWindowInto gives. A target whose redrawn candidate falls before its next group or the
// window's end is marked for the scalar kernel, and its result here is to be ignored.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/kernel_records.hpp"

namespace Trelvik::Core::Jorv::Kernel {

// One target handed to the lanes: its state, stream and input events.
struct InputGroupTarget {
    State state;
    std::uint64_t rng = 0;
    const WindowEvent* events = nullptr;
    std::uint32_t count = 0;
};

// Whether neurons with these parameters fit the sequence at all (the firing is stochastic, the
// membrane leaks, nothing clears adaptation and the coupling is finite).
bool inputGroupLanesFit(const Neuron& p, const Firing& f);
// Whether this target's window fits: its events (count >= 1, sorted by time) are all inputs before
// windowEnd and the horizon, its pending candidate (pendingTime, -1 for none) does not come before
// them, and its state holds no adaptation, clearance or refractory hold at the first.
bool inputGroupTargetFits(const State& state, const Neuron& p, const WindowEvent* events, std::uint32_t count,
                          std::int64_t windowEnd, std::int64_t horizon, std::int64_t pendingTime);

class InputGroupLanes {
public:
    // Fills results[i] for targets[i] and sets scalar[i] to 1 where the scalar kernel must run instead.
    void run(std::span<const InputGroupTarget> targets, const HazardScale& scale, const Neuron& p,
             const Firing& f, std::int64_t windowEnd, std::int64_t horizon, std::span<WindowResult> results,
             std::span<std::uint8_t> scalar);

private:
    // Working columns, one value per target, kept from call to call.
    void runGroups(std::span<const InputGroupTarget> targets, const HazardScale& scale, const Neuron& p,
                   const Firing& f, std::int64_t horizon, std::span<WindowResult> results);

    // The targets still running, where each one's current group begins, and working columns with
    // one value per running target, kept from call to call.
    std::vector<std::uint32_t> active_;
    std::vector<std::uint32_t> group_;
    std::vector<double> in_;
    std::vector<double> out_;
    std::vector<double> membrane_;
    std::vector<double> later_;
    std::vector<double> bound_;
    std::vector<std::uint32_t> rising_;
};

}  // namespace Trelvik::Core::Jorv::Kernel
