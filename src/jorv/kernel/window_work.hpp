#pragma once
// One target neuron of one window as the window engine hands it to a backend: its state, parameters,
// random stream and pending candidate at the window start, where its events lie in the window's event
// array, and its external drive. Plain data copied unchanged to the device.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "jorv/base/ids.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/phase_drive.hpp"

namespace Trelvik::Core::Jorv {

struct WindowWork {
    NodeId neuron = 0;
    Kernel::State state;
    Kernel::Neuron parameters;
    Kernel::Firing firing;
    std::uint64_t rng_state = 0;  // raw state of the target's "spontaneous" stream
    std::uint32_t first_event = 0;
    std::uint32_t event_count = 0;
    std::int64_t pending_time = -1;  // -1: no pending candidate
    double pending_bound = 0.0;      // -1.0: a re-evaluation marker
    PhaseDrive phase;                // zero when the target has no external drive
};

static_assert(std::is_trivially_copyable_v<WindowWork> && std::is_standard_layout_v<WindowWork>);
static_assert(sizeof(WindowWork) == 464 && offsetof(WindowWork, state) == 8);
static_assert(offsetof(WindowWork, parameters) == 56 && offsetof(WindowWork, firing) == 152);
static_assert(offsetof(WindowWork, rng_state) == 208 && offsetof(WindowWork, first_event) == 216);
static_assert(offsetof(WindowWork, pending_time) == 224 && offsetof(WindowWork, phase) == 240);

}  // namespace Trelvik::Core::Jorv
