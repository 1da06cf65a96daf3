#pragma once
// The body of one thread of windowKernel, the generic path's device kernel: thread i computes the result
// of work i exactly as the CPU backend does, with the work's own parameters and event range. The
// __global__ wrapper and the tests' host emulator both run this same body, so what the emulator checks
// is what the device runs.

#include <cstdint>

#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/target_window_kernel.hpp"
#include "jorv/kernel/window_work.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Cuda {

inline constexpr std::uint32_t kWindowKernelThreadsPerBlock = 128;

// The arguments of one windowKernel launch; all pointers are device pointers.
struct WindowKernelArguments {
    const WindowWork* works = nullptr;
    std::int32_t count = 0;
    const Kernel::WindowEvent* events = nullptr;
    Kernel::WindowResult* results = nullptr;
    std::int64_t windowEnd = 0;
    std::int64_t horizon = 0;
    // The engine's defaults; every work item carries its own parameters, so the body does not read them.
    Kernel::Neuron defaultNeuron;
    Kernel::Firing defaultFiring;
};

QUELNA_HD inline void windowKernelThread(const WindowWork* works, std::int32_t count,
                                         const Kernel::WindowEvent* events, Kernel::WindowResult* results,
                                         std::int64_t windowEnd, std::int64_t horizon, std::int64_t thread) {
    if (thread < 0 || thread >= count) {
        return;
    }
    const WindowWork& w = works[thread];
    results[thread] = Kernel::processTargetWindow(w.state, w.rng_state, w.parameters, w.firing,
                                                  events + w.first_event, w.event_count, windowEnd, horizon,
                                                  w.phase, w.pending_time, w.pending_bound);
}

}  // namespace Trelvik::Core::Jorv::Cuda
