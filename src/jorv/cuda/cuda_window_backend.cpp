/*
 * Runs a window's work items on the device and brings the results back, once device 0 has been
 * found usable. Data goes from the caller's spans into device buffers that are kept between
 * windows, through one kernel launch, and from the result buffer into the caller's results. The
 * order in processWindow matters: arguments are checked before any allocation, uploads precede the
 * launch, and the download waits for the synchronise. Buffers and capacities live in the
 * CudaDeviceState, whose allocations the destructor releases.
 */
#include "jorv/cuda/cuda_window_backend.hpp"

#include <limits>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/built_in_device_runtime.hpp"
#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/device_buffer.hpp"
#include "jorv/cuda/window_kernel_thread.hpp"

namespace Trelvik::Core::Jorv {

namespace {

using Cuda::allocateBuffer;
using Cuda::checkCuda;
using Cuda::CopyKind;
using Cuda::DeviceRuntime;
using Cuda::kDeviceSuccess;
using Cuda::releaseBuffer;
using Cuda::releaseQuietly;

// The device reads work i's events through raw pointers, so a range outside the window's events would
// read stray device memory; refused before anything reaches the device.
void checkWindowArguments(std::span<const WindowWork> works, std::span<const Kernel::WindowEvent> events,
                          std::span<Kernel::WindowResult> results) {
    if (results.size() < works.size()) {
        throw WindowEngineError("window backend given fewer results than work items");
    }
    // The kernel arguments carry the item count as a 32-bit signed integer, so this bound is what
    // makes the narrowing cast in processWindow exact.
    if (works.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw WindowEngineError("window has more work items than one device launch can take");
    }
    for (const WindowWork& w : works) {
        // The first test keeps the subtraction from wrapping, and subtracting instead of adding
        // first_event and event_count avoids overflow. With 10 events, first_event 8 and
        // event_count 3 are refused because 3 > 2, while first_event 10 with event_count 0 passes
        // as an empty range.
        if (w.first_event > events.size() || w.event_count > events.size() - w.first_event) {
            throw WindowEngineError("window work events lie outside the window's events");
        }
    }
}

}  // namespace

bool hasCudaDevice() {
    return hasCudaDevice(Cuda::builtInDeviceRuntime());
}

bool hasCudaDevice(DeviceRuntime& runtime) {
    int count = 0;
    if (runtime.deviceCount(count) != kDeviceSuccess) {
        // The probe answers by its return value alone, so the error is cleared here; left in the
        // slot, it would be taken for a launch failure by the next lastError check.
        runtime.lastError();
        return false;
    }
    if (count < 1) {
        return false;
    }
    int major = 0;
    int minor = 0;
    if (runtime.computeCapability(0, major, minor) != kDeviceSuccess) {
        runtime.lastError();
        return false;
    }
    // Capability 12.0 passes and 11.9 does not, so the major number decides alone.
    return major >= 12;
}

CudaWindowBackend::CudaWindowBackend(bool compactFinalization)
    : CudaWindowBackend(compactFinalization, Cuda::builtInDeviceRuntime()) {}

// Nothing is allocated on the device here; the buffers come with the first window that needs them.
// A throw from this constructor therefore leaves no device memory behind, which matters because
// the destructor does not run for an object that was never constructed.
CudaWindowBackend::CudaWindowBackend(bool compactFinalization, DeviceRuntime& runtime)
    : runtime_(runtime), state_(std::make_unique<CudaDeviceState>()) {
    state_->compactFinalization = compactFinalization ? 1 : 0;
    if (!hasCudaDevice(runtime_)) {
        state_.reset();
        throw WindowEngineError(kNoUsableCudaDevice);
    }
}

// Only pointers that own an allocation are released. The state, queue and counter pointers of the
// resident session point into the arena and go with it, so releasing them one by one would free
// addresses that were never allocated on their own.
CudaWindowBackend::~CudaWindowBackend() {
    CudaDeviceState& s = *state_;
    releaseQuietly(runtime_, s.workBuffer);
    releaseQuietly(runtime_, s.eventBuffer);
    releaseQuietly(runtime_, s.resultBuffer);
    releaseQuietly(runtime_, s.arena);
    releaseQuietly(runtime_, s.fireSegment);
    releaseQuietly(runtime_, s.readoutNodes);
    releaseQuietly(runtime_, s.readoutMembrane);
    releaseQuietly(runtime_, s.readoutCounts);
    releaseQuietly(runtime_, s.observerFires);
    releaseQuietly(runtime_, s.observerCount);
    s.drainedFireSegments.clear();
    state_.reset();
}

const char* CudaWindowBackend::name() const {
    return "cuda";
}

void CudaWindowBackend::growWorkBuffers(std::uint64_t count) {
    CudaDeviceState& s = *state_;
    if (count <= s.workCapacity) {
        return;
    }
    // Set to 0 before the first call that can throw. If a release or allocation fails halfway, the
    // next window sees no capacity, releases whatever is left and allocates both buffers again.
    s.workCapacity = 0;
    // Both old buffers go before either new one is requested, so old and new need not fit on the
    // device together. Their contents are lost, which is harmless because each window uploads its
    // own work.
    releaseBuffer(runtime_, s.workBuffer, "free work");
    releaseBuffer(runtime_, s.resultBuffer, "free results");
    allocateBuffer(runtime_, s.workBuffer, count, "alloc work");
    allocateBuffer(runtime_, s.resultBuffer, count, "alloc results");
    // Capacity is the exact count and does not shrink: windows of 100, 60 and 120 items allocate
    // at 100 and at 120 only.
    s.workCapacity = count;
}

void CudaWindowBackend::growEventBuffer(std::uint64_t count) {
    CudaDeviceState& s = *state_;
    if (count <= s.eventCapacity) {
        return;
    }
    s.eventCapacity = 0;
    releaseBuffer(runtime_, s.eventBuffer, "free events");
    allocateBuffer(runtime_, s.eventBuffer, count, "alloc events");
    s.eventCapacity = count;
}

void CudaWindowBackend::processWindow(std::span<const WindowWork> works,
                                      std::span<const Kernel::WindowEvent> events, std::int64_t windowEnd,
                                      std::int64_t horizon, const Kernel::Neuron& defaultNeuron,
                                      const Kernel::Firing& defaultFiring,
                                      std::span<Kernel::WindowResult> results) {
    checkWindowArguments(works, events, results);
    const std::uint64_t n = works.size();
    if (n == 0) {
        return;
    }
    growWorkBuffers(n);
    // A window without events still asks for one slot, since a request for 0 would return early
    // and could leave the kernel with a null event pointer.
    growEventBuffer(events.empty() ? 1 : events.size());

    CudaDeviceState& s = *state_;
    checkCuda(runtime_,
              runtime_.copy(s.workBuffer, works.data(), n * sizeof(WindowWork), CopyKind::HostToDevice),
              "upload work");
    if (!events.empty()) {
        checkCuda(runtime_,
                  runtime_.copy(s.eventBuffer, events.data(), events.size() * sizeof(Kernel::WindowEvent),
                                CopyKind::HostToDevice),
                  "upload events");
    }

    const Cuda::WindowKernelArguments arguments{.works = s.workBuffer,
                                                .count = static_cast<std::int32_t>(n),
                                                .events = s.eventBuffer,
                                                .results = s.resultBuffer,
                                                .windowEnd = windowEnd,
                                                .horizon = horizon,
                                                .defaultNeuron = defaultNeuron,
                                                .defaultFiring = defaultFiring};
    // Rounds up so that a partly filled last block is still launched. With 4 threads per block, 9
    // items would give (9 + 3) / 4 = 3 blocks, the last with 3 threads beyond the count.
    const auto blocks = static_cast<std::uint32_t>((n + Cuda::kWindowKernelThreadsPerBlock - 1) /
                                                   Cuda::kWindowKernelThreadsPerBlock);
    runtime_.launchWindowKernel({blocks, Cuda::kWindowKernelThreadsPerBlock}, arguments);
    // The launch returns nothing, so its failure is read from the error slot; a failure while the
    // kernel runs shows in the synchronise that follows.
    checkCuda(runtime_, runtime_.lastError(), "launch");
    checkCuda(runtime_, runtime_.synchronise(), "synchronise");
    checkCuda(runtime_,
              runtime_.copy(results.data(), s.resultBuffer, n * sizeof(Kernel::WindowResult),
                            CopyKind::DeviceToHost),
              "download results");
}

BackendStats CudaWindowBackend::stats() const {
    return state_->stats;
}

}  // namespace Trelvik::Core::Jorv
