// Compiles the window kernel's shared headers for the device: every routine a device kernel will call
// must build there, and the record layouts pinned by the headers' static checks must hold there too.

#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/canonical_sum.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/neuron_state_advance.hpp"
#include "jorv/kernel/phase_drive.hpp"
#include "jorv/kernel/portable_math.hpp"
#include "jorv/kernel/target_window_kernel.hpp"
#include "jorv/kernel/truncate_toward_zero.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Jorv = Trelvik::Core::Jorv;

__global__ void windowKernelCheck(const Jorv::WindowWork* works, int count,
                                  const Jorv::Kernel::WindowEvent* events,
                                  Jorv::Kernel::WindowResult* results, long long windowEnd,
                                  long long horizon) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) {
        return;
    }
    const Jorv::WindowWork& w = works[i];
    results[i] = Jorv::Kernel::processTargetWindow(w.state, w.rng_state, w.parameters, w.firing,
                                                   events + w.first_event, w.event_count, windowEnd, horizon,
                                                   w.phase, w.pending_time, w.pending_bound);
}

__global__ void portableMathCheck(const double* in, double* out, long long* truncated, int count) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) {
        return;
    }
    out[4 * i] = Jorv::portableExp(in[i]);
    out[4 * i + 1] = Jorv::portableLog(in[i]);
    out[4 * i + 2] = Jorv::portableSin(in[i]);
    out[4 * i + 3] = Jorv::decayValue(in[i], 1.0, 10, 1e-15);
    truncated[i] = Jorv::truncateTowardZero(in[i]);
}
