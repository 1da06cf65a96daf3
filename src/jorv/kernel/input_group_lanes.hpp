#pragma once
// The window kernel for many targets at once, in the commonest case of a recurrent network: the
// target's window holds only input events, with no pending candidate before them, and its neuron has
// no adaptation or clearance there. For each group of same-time inputs, the advance to the group, the
// input, the hazard bound and the redraw of the candidate are then one fixed sequence of operations
// (with one more advance where a refractory hold puts off the first firing time), run over all such
// targets side by side (group by group) with the
// exponentials and logarithms of the lane math; each result is bit for bit what
// processTargetWindowInto gives. A target whose redrawn candidate falls before its next group or the
// window's end is marked for the scalar kernel, and its result here is to be ignored.
//
// The caller adds the targets that fit, each with the slot of its result, and runs them; the states
// and events it added must stay alive and unchanged until run returns.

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
// them, and its state's adaptation and clearance are +0.0.
inline bool inputGroupTargetFits(const State& state, const WindowEvent* events, std::uint32_t count,
                                 std::int64_t windowEnd, std::int64_t horizon, std::int64_t pendingTime) {
    if (count == 0) {
        return false;
    }
    // One test of everything the first and last events and the state tell, and a loop only over the
    // events between (a target has one event or two, and which is anyone's guess). An input's kind is
    // 0, so two kinds or'ed together are an input's only where both are.
    static_assert(static_cast<unsigned>(KernelEventKind::Input) == 0);
    const WindowEvent& first = events[0];
    const WindowEvent& last = events[count - 1];
    bool fits = (last.time < windowEnd) & (last.time < horizon) &
                !((pendingTime >= 0) & (pendingTime < first.time)) &
                ((bitsOf(state.adaptation) | bitsOf(state.clearance)) == 0) &
                ((static_cast<unsigned>(first.kind) | static_cast<unsigned>(last.kind)) == 0);
    for (std::uint32_t i = 1; i + 1 < count; ++i) {
        fits &= events[i].kind == KernelEventKind::Input;
    }
    return fits;
}

class InputGroupLanes {
public:
    // Forgets the targets added before.
    void clear();
    // Adds a target that fits (inputGroupTargetFits), whose result goes to results[slot] of run.
    void add(std::uint32_t slot, const State& state, std::uint64_t rng, const WindowEvent* events,
             std::uint32_t count) {
        lanes_.push_back(
            {events, events + count, state.last_update, state.refractory_until, state.membrane, rng, slot, 0});
    }
    // Fills results[slot] of every added target and sets scalar[slot] to 1 where the scalar kernel must
    // run instead, to 0 elsewhere; other slots are left alone. Forgets the targets afterwards.
    void run(const HazardScale& scale, const Neuron& p, const Firing& f, std::int64_t windowEnd,
             std::int64_t horizon, std::span<WindowResult> results, std::span<std::uint8_t> scalar);
    // All of targets, targets[i] into slot i.
    void run(std::span<const InputGroupTarget> targets, const HazardScale& scale, const Neuron& p,
             const Firing& f, std::int64_t windowEnd, std::int64_t horizon, std::span<WindowResult> results,
             std::span<std::uint8_t> scalar);

private:
    // One group of every running target; moves each past its group.
    void runGroups(const HazardScale& scale, const Neuron& p, const Firing& f, std::int64_t horizon);
    // Draws every running target's candidate, writes the finished targets' results and keeps the others
    // running, with the arguments of their next decay in in_.
    void settle(const Neuron& p, std::int64_t windowEnd, std::int64_t horizon, std::span<WindowResult> results,
                std::span<std::uint8_t> scalar);

    // One running target: where its result goes, its next group and the end of its events, what the
    // groups so far have made of it, and the refractory hold it was added with.
    struct Lane {
        const WindowEvent* group = nullptr;
        const WindowEvent* end = nullptr;
        std::int64_t last = 0;
        std::int64_t refractoryUntil = 0;
        double membrane = 0.0;
        std::uint64_t rng = 0;
        std::uint32_t slot = 0;
        std::int32_t processed = 0;
    };
    std::vector<Lane> lanes_;
    // Per running target: where its redraw starts, its hazard bound, and its membrane there and at the
    // horizon.
    std::vector<std::int64_t> from_;
    std::vector<double> bound_;
    std::vector<double> moved_;
    std::vector<double> later_;
    // Arguments and values of the lane math; the targets whose membrane may rise to the horizon, and
    // those whose redraw a refractory hold puts off, with their decay to its end.
    std::vector<double> in_;
    std::vector<double> out_;
    std::vector<std::uint32_t> rising_;
    std::vector<std::uint32_t> held_;
    std::vector<double> heldIn_;
};

}  // namespace Trelvik::Core::Jorv::Kernel
