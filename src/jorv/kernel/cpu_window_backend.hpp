#pragma once
// CpuWindowBackend: runs processTargetWindow for every work item, in order, on the calling thread, with
// each work item's own parameters. It keeps no state, runs nothing resident and serves no compact
// readouts, so the engine's host data is always current.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "jorv/kernel/window_backend.hpp"

namespace Trelvik::Core::Jorv {

class CpuWindowBackend : public IWindowBackend {
public:
    const char* name() const override;

    // Throws WindowEngineError when results is shorter than works or a work's events lie outside events.
    void processWindow(std::span<const WindowWork> works, std::span<const Kernel::WindowEvent> events,
                       std::int64_t windowEnd, std::int64_t horizon, const Kernel::Neuron& defaultNeuron,
                       const Kernel::Firing& defaultFiring, std::span<Kernel::WindowResult> results) override;

    bool advanceResident(WindowEngine& engine, std::int64_t until) override;
    bool advanceResidentStreaming(WindowEngine& engine, std::int64_t until) override;
    std::unique_ptr<WindowBackendCheckpoint> checkpoint() override;
    bool restoreCheckpoint(const WindowBackendCheckpoint& saved, WindowEngine& engine) override;
    bool materializeResident(WindowEngine& engine) override;
    bool readCompactMembrane(std::span<const std::uint64_t> nodes, std::span<float> out) override;
    bool readCompactObserverFires(std::span<const std::uint64_t> nodes,
                                  std::vector<FireRecord>& out) override;
    bool readCompactSpikeCounts(std::span<const std::uint64_t> nodes, std::span<std::uint64_t> out) override;
    BackendStats stats() const override;
};

}  // namespace Trelvik::Core::Jorv
