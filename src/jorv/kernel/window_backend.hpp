#pragma once
// IWindowBackend: what advances the neurons of a window for the window engine. The engine hands it one
// WindowWork per target and the window's events, and takes one WindowResult per work back; a backend
// may also run whole advances itself (a resident session), keep state of its own, checkpoint it and
// serve compact readouts, and declines each of those by answering false. The caller owns the backend
// and keeps it alive for the whole life of the engine that uses it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Trelvik::Core::Jorv {

class WindowEngine;
struct FireRecord;

// A backend's opaque in-memory checkpoint, owned by the caller.
class WindowBackendCheckpoint {
public:
    virtual ~WindowBackendCheckpoint() = default;
};

// Byte counters of a device backend's transfers; all zero for a backend without a device.
struct BackendStats {
    std::uint64_t residentUploadBytes = 0;
    std::uint64_t controlDownloadBytes = 0;
    std::uint64_t stateDownloadBytes = 0;
    std::uint64_t readoutUploadBytes = 0;
    std::uint64_t compactDownloadBytes = 0;

    friend bool operator==(const BackendStats&, const BackendStats&) = default;
};

class IWindowBackend {
public:
    virtual ~IWindowBackend() = default;

    // "cpu" or "cuda".
    virtual const char* name() const = 0;

    // Fills results[i] for works[i]; results holds at least works.size() entries. windowEnd is the
    // window's exclusive end, horizon the engine's.
    virtual void processWindow(std::span<const WindowWork> works, std::span<const Kernel::WindowEvent> events,
                               std::int64_t windowEnd, std::int64_t horizon,
                               const Kernel::Neuron& defaultNeuron, const Kernel::Firing& defaultFiring,
                               std::span<Kernel::WindowResult> results) = 0;

    // True when the backend ran the engine up to its horizon itself; false leaves everything unchanged.
    virtual bool advanceResident(WindowEngine& engine, std::int64_t until) = 0;
    // The same for a resident run that stops at until and may continue later.
    virtual bool advanceResidentStreaming(WindowEngine& engine, std::int64_t until) = 0;

    // Empty when the backend has nothing to save.
    virtual std::unique_ptr<WindowBackendCheckpoint> checkpoint() = 0;
    virtual bool restoreCheckpoint(const WindowBackendCheckpoint& saved, WindowEngine& engine) = 0;
    // Copies state the backend keeps back into the engine; false when there is nothing to copy.
    virtual bool materializeResident(WindowEngine& engine) = 0;

    // Compact readouts of the listed neurons; false means the caller reads the engine's host data.
    virtual bool readCompactMembrane(std::span<const std::uint64_t> nodes, std::span<float> out) = 0;
    virtual bool readCompactObserverFires(std::span<const std::uint64_t> nodes,
                                          std::vector<FireRecord>& out) = 0;
    virtual bool readCompactSpikeCounts(std::span<const std::uint64_t> nodes,
                                        std::span<std::uint64_t> out) = 0;

    virtual BackendStats stats() const = 0;
};

}  // namespace Trelvik::Core::Jorv
