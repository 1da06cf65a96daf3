/*
 * Evaluates each work item of a window by handing its slice of the shared event array to the
 * scalar kernel. The one thing carried from item to item is the hazard scale, and it lives only as
 * long as the call. The resident, checkpoint and readout methods decline with false or null and
 * leave their arguments untouched.
 */
#include "jorv/kernel/cpu_window_backend.hpp"

#include "jorv/base/jorv_errors.hpp"
#include "jorv/kernel/target_window_kernel.hpp"

namespace Trelvik::Core::Jorv {

const char* CpuWindowBackend::name() const {
    return "cpu";
}

void CpuWindowBackend::processWindow(std::span<const WindowWork> works,
                                     std::span<const Kernel::WindowEvent> events, std::int64_t windowEnd,
                                     std::int64_t horizon, const Kernel::Neuron&, const Kernel::Firing&,
                                     std::span<Kernel::WindowResult> results) {
    // A longer results span is accepted; entries past the last work item are not written.
    if (results.size() < works.size()) {
        throw WindowEngineError("window backend given fewer results than work items");
    }
    // Targets mostly share their firing parameters: the scale (a logarithm) is worked out once per run
    // of equal ones.
    Kernel::HazardScale scale;
    Kernel::Firing scaleOf;
    for (std::size_t i = 0; i < works.size(); ++i) {
        const WindowWork& w = works[i];
        // The first test keeps the subtraction from wrapping. With 10 events, first_event 8 and
        // count 3 throws, since only 2 remain; first_event 10 with count 0 passes. A throw here
        // leaves the results of earlier items already written.
        if (w.first_event > events.size() || w.event_count > events.size() - w.first_event) {
            throw WindowEngineError("window work events lie outside the window's events");
        }
        // Item 0 must compute the scale, as scaleOf holds no item's parameters yet. Only
        // neighbours are compared: firings A, A, B, A cost three computations.
        if (i == 0 || !Kernel::sameHazardScale(w.firing, scaleOf)) {
            scale = Kernel::hazardScaleOf(w.firing);
            scaleOf = w.firing;
        }
        Kernel::processTargetWindowInto(results[i], scale, w.state, w.rng_state, w.parameters, w.firing,
                                        events.data() + w.first_event, w.event_count, windowEnd, horizon,
                                        w.phase, w.pending_time, w.pending_bound);
    }
}

bool CpuWindowBackend::advanceResident(WindowEngine&, std::int64_t) {
    return false;
}

bool CpuWindowBackend::advanceResidentStreaming(WindowEngine&, std::int64_t) {
    return false;
}

std::unique_ptr<WindowBackendCheckpoint> CpuWindowBackend::checkpoint() {
    return nullptr;
}

bool CpuWindowBackend::restoreCheckpoint(const WindowBackendCheckpoint&, WindowEngine&) {
    return false;
}

bool CpuWindowBackend::materializeResident(WindowEngine&) {
    return false;
}

bool CpuWindowBackend::readCompactMembrane(std::span<const std::uint64_t>, std::span<float>) {
    return false;
}

bool CpuWindowBackend::readCompactObserverFires(std::span<const std::uint64_t>, std::vector<FireRecord>&) {
    return false;
}

bool CpuWindowBackend::readCompactSpikeCounts(std::span<const std::uint64_t>, std::span<std::uint64_t>) {
    return false;
}

BackendStats CpuWindowBackend::stats() const {
    return {};
}

}  // namespace Trelvik::Core::Jorv
