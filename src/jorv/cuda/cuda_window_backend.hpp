#pragma once
// CudaWindowBackend: the window backend on an NVIDIA sm_120 device. The generic path runs each window's
// work items with windowKernel and hands the results back; the device computes exactly what the CPU
// backend computes, bit for bit. The resident session (the whole network kept on the device) runs
// through runResidentSession; the entry points that offer it to the engine still decline, as the CPU
// backend's do, so the engine runs every window itself.
//
// The backend owns its CudaDeviceState and every device allocation in it; the device runtime it uses
// (the built-in one unless a test passes its own) must outlive it. Construction fails on a machine
// without a usable device, so a caller probes hasCudaDevice() first where a CPU fallback is allowed.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "jorv/cuda/cuda_device_state.hpp"
#include "jorv/cuda/device_runtime.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/window_backend.hpp"

namespace Trelvik::Core::Jorv {

struct ResidentSessionRequest;
struct ResidentSessionResult;

inline constexpr const char* kResidentSessionPoisoned =
    "resident CUDA session is invalid after a failed advance; restore a checkpoint before using it";

inline constexpr const char* kNoUsableCudaDevice =
    "no usable CUDA device; the CPU/GPU parity gate cannot be evaluated on this machine";

// A device counts when the runtime reports at least one and device 0 has compute capability 12.0 or
// higher (older devices cannot run the sm_120 code of this program).
bool hasCudaDevice();
bool hasCudaDevice(Cuda::DeviceRuntime& runtime);

class CudaWindowBackend final : public IWindowBackend {
public:
    // Throws WindowEngineError kNoUsableCudaDevice when hasCudaDevice is false.
    explicit CudaWindowBackend(bool compactFinalization);
    CudaWindowBackend(bool compactFinalization, Cuda::DeviceRuntime& runtime);
    CudaWindowBackend(const CudaWindowBackend&) = delete;
    CudaWindowBackend& operator=(const CudaWindowBackend&) = delete;
    // Releases every device allocation, ignoring release errors.
    ~CudaWindowBackend() override;

    const char* name() const override;

    // Throws WindowEngineError "CUDA <step>: <error>" when a device call fails; the buffers stay
    // consistent and the next window may run. Argument faults throw as the CPU backend's do.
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

    // The device record, for the resident session routines that work on it.
    CudaDeviceState& deviceState() { return *state_; }
    const CudaDeviceState& deviceState() const { return *state_; }

private:
    // A session runs on the backend's device runtime.
    friend ResidentSessionResult runResidentSession(CudaWindowBackend& backend, const SynapseGraph& graph,
                                                    const ResidentSessionRequest& request);

    // A poisoned backend throws, unless the engine is back at its start: then the poison is dropped.
    void checkPoison(const WindowEngine& engine);
    void throwIfPoisoned() const;
    WindowCounters sessionCounters() const;
    void ensureReadoutBuffers(std::uint64_t count);
    // One value per node gathered from a device array into out (outCount values).
    struct GatherReadout;
    static const GatherReadout kMembraneReadout;
    static const GatherReadout kSpikeCountReadout;
    bool readGathered(std::span<const std::uint64_t> nodes, std::size_t outCount, void* out,
                      const GatherReadout& how);
    // Filters the retained device fires by the sorted, distinct nodes and appends them to out.
    void appendRetainedFires(std::span<const std::uint64_t> nodes, std::vector<FireRecord>& out);
    void growWorkBuffers(std::uint64_t count);
    void growEventBuffer(std::uint64_t count);

    Cuda::DeviceRuntime& runtime_;
    std::unique_ptr<CudaDeviceState> state_;
};

}  // namespace Trelvik::Core::Jorv
