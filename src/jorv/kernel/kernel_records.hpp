#pragma once
// The per-neuron records of the window kernel: fixed parameters (Neuron, Firing), dynamic state
// (State), one event of one target in a window (WindowEvent) and what the kernel returns for one
// target (WindowResult). The CUDA backend copies arrays of them unchanged into device memory and its
// kernels read them through these same declarations, so they are plain data with fixed-capacity
// arrays, and their layouts are pinned below: a change that moves a field breaks the build, not the
// host/device parity. Times are signed nanoseconds; rates are per second.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Trelvik::Core::Jorv {

// The kind of a WindowEvent.
enum class KernelEventKind : std::uint8_t {
    Input = 0,      // value is summed into the membrane
    Candidate = 1,  // ignored: the pending candidate reaches the kernel through its work item
    Force = 2,      // the neuron spikes at the event time, caused by the event
    Hold = 3,       // refractory_until = max(refractory_until, aux)
    Clearance = 4,  // value is summed into the clearance trace
};

namespace Kernel {

inline constexpr int kMaxSpikesPerWindow = 8;

// The cause of a spike that no event caused; the same value as the fire log's kNoCauseHandle.
inline constexpr std::uint64_t kSpontaneousCause = ~std::uint64_t{0};

// clearance_accumulation: how a spike's clearance pulse combines with the clearance trace.
inline constexpr std::uint8_t kClearanceMax = 0;
inline constexpr std::uint8_t kClearanceAdditive = 1;
inline constexpr std::uint8_t kClearanceSaturating = 2;

struct Neuron {
    std::int64_t tau_m = 10'000'000;          // membrane leak time constant
    std::int64_t tau_a = 100'000'000;         // adaptation decay time constant
    std::int64_t refractory = 2'000'000;      // after a spike at t, refractory_until = t + refractory
    double adaptation_increment = 1.0;        // added to adaptation at every spike
    double adaptation_clearance = 0.0;        // quadratic clearance rate of adaptation, per second
    double clearance_pulse = 0.0;             // clearance added at every spike; only a positive pulse acts
    std::int64_t clearance_tau = 20'000'000;  // decay time constant of the clearance trace
    std::uint8_t clearance_accumulation = kClearanceMax;
    double coincidence_gain = 0.0;         // gain of the input x membrane interaction
    double reset = 0.0;                    // membrane right after a spike
    double epsilon = 1e-15;                // decayed magnitudes below it become 0; widens the hazard bound
    std::uint8_t absolute_refractory = 1;  // 1: nothing fires before refractory_until; 0: reset only
    std::uint8_t explicit_memory = 0;      // 1: the membrane does not leak
};

struct Firing {
    double hazard = 0.5;               // base hazard, per second
    double hazard_beta = 4.0;          // slope of the log-hazard in the drive
    double threshold = 0.0;            // drive where the hazard is hazard x stochastic_scale
    double adaptation_coupling = 1.0;  // drive = membrane - adaptation_coupling x adaptation + phase drive
    double stochastic_scale = 1.0;     // multiplies the hazard
    double max_hazard = 1'000'000.0;   // cap of the hazard, per second
    std::uint8_t deterministic = 0;    // 1: fires only by threshold crossing at inputs and by force events
};

struct State {
    double membrane = 0.0;
    double adaptation = 0.0;
    double clearance = 0.0;        // while positive it speeds the decay of adaptation
    std::int64_t last_update = 0;  // the time membrane, adaptation and clearance hold at
    std::int64_t refractory_until = 0;
    double candidate_bound = 0.0;  // bound of the pending candidate: 0 none, -1 re-evaluation marker
};

struct WindowEvent {
    std::int64_t time = 0;
    double value = 0.0;
    KernelEventKind kind = KernelEventKind::Input;
    std::uint64_t handle = 0;  // handle of the originating stored event
    std::int64_t aux = 0;      // the originating value truncated toward zero
};

struct WindowResult {
    State state;
    std::uint64_t rng_state = 0;
    std::int32_t spike_count = 0;
    std::int64_t spike_times[kMaxSpikesPerWindow] = {};
    std::uint64_t spike_causes[kMaxSpikesPerWindow] = {};  // all ones: spontaneous
    std::int64_t next_candidate_time = -1;
    double next_candidate_bound = 0.0;
    std::int32_t processed_count = 0;  // events applied (all but candidates) plus candidates evaluated
    std::int32_t evaluated_count = 0;  // candidates evaluated against the hazard
    std::int32_t accepted_count = 0;   // candidates accepted as spikes
    std::uint8_t spike_overflow = 0;   // 1: a ninth spike was due; the result is incomplete
    std::uint8_t bound_violation = 0;  // 1: the hazard exceeded its bound; the result is incomplete
};

static_assert(std::is_trivially_copyable_v<Neuron> && std::is_standard_layout_v<Neuron>);
static_assert(sizeof(Neuron) == 96 && alignof(Neuron) == 8);
static_assert(offsetof(Neuron, clearance_tau) == 48 && offsetof(Neuron, clearance_accumulation) == 56);
static_assert(offsetof(Neuron, coincidence_gain) == 64 && offsetof(Neuron, epsilon) == 80);
static_assert(offsetof(Neuron, absolute_refractory) == 88 && offsetof(Neuron, explicit_memory) == 89);

static_assert(std::is_trivially_copyable_v<Firing> && std::is_standard_layout_v<Firing>);
static_assert(sizeof(Firing) == 56 && offsetof(Firing, max_hazard) == 40 &&
              offsetof(Firing, deterministic) == 48);

static_assert(std::is_trivially_copyable_v<State> && std::is_standard_layout_v<State>);
static_assert(sizeof(State) == 48 && offsetof(State, last_update) == 24 &&
              offsetof(State, candidate_bound) == 40);

static_assert(std::is_trivially_copyable_v<WindowEvent> && std::is_standard_layout_v<WindowEvent>);
static_assert(sizeof(WindowEvent) == 40 && offsetof(WindowEvent, kind) == 16);
static_assert(offsetof(WindowEvent, handle) == 24 && offsetof(WindowEvent, aux) == 32);

static_assert(std::is_trivially_copyable_v<WindowResult> && std::is_standard_layout_v<WindowResult>);
static_assert(sizeof(WindowResult) == 224 && offsetof(WindowResult, rng_state) == 48);
static_assert(offsetof(WindowResult, spike_count) == 56 && offsetof(WindowResult, spike_times) == 64);
static_assert(offsetof(WindowResult, spike_causes) == 128 &&
              offsetof(WindowResult, next_candidate_time) == 192);
static_assert(offsetof(WindowResult, processed_count) == 208 &&
              offsetof(WindowResult, accepted_count) == 216);
static_assert(offsetof(WindowResult, spike_overflow) == 220 &&
              offsetof(WindowResult, bound_violation) == 221);

}  // namespace Kernel
}  // namespace Trelvik::Core::Jorv
