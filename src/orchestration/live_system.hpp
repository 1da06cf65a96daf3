#pragma once
// The engines and adapters of one instantiation, started with epochs counted from 1, and the owning
// handle that stops and destroys them. Every LiveEngine owns its engine and keeps the factory that made
// it alive for as long as the engine exists. The tensor store is not owned and must outlive the system.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orchestration/adapter.hpp"
#include "orchestration/engine.hpp"
#include "orchestration/resolved_system.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

struct LiveEngine {
    EngineResolution resolution;
    std::shared_ptr<IEngineFactory> factory;
    std::unique_ptr<IEngine> engine;  // declared after the factory, so it is destroyed first
    std::uint64_t epoch = 0;
};

struct LiveAdapter {
    AdapterResolution resolution;
    std::shared_ptr<IAdapterFactory> factory;
    std::unique_ptr<IAdapter> adapter;
    std::uint64_t epoch = 0;
};

struct LiveSystem {
    std::vector<LiveEngine> engines;  // in start order
    std::vector<LiveAdapter> adapters;
    TensorStore* store = nullptr;
    AdapterServices* adapterServices = nullptr;
    std::uint64_t nextEpoch = 1;

    LiveSystem() = default;
    LiveSystem(const LiveSystem&) = delete;
    LiveSystem& operator=(const LiveSystem&) = delete;
    // Destroys adapters, then engines, each list first to last, each engine before its factory.
    ~LiveSystem();

    // Linear searches by id; an unknown id raises std::out_of_range
    // "unknown running engine '<id>'" or "unknown running adapter '<id>'".
    IEngine& engine(std::string_view id) const;
    std::uint64_t engineEpoch(std::string_view id) const;
    IAdapter& adapter(std::string_view id) const;
    std::uint64_t adapterEpoch(std::string_view id) const;

    // Stops every adapter, last to first, then every engine, last to first; empty entries are skipped.
    void teardown() noexcept;
};

// Move-only owner of a LiveSystem. Destroying (or assigning over) a handle that holds a system tears
// it down first, then destroys it.
class RunningSystem {
public:
    RunningSystem() = default;
    explicit RunningSystem(std::unique_ptr<LiveSystem> live) noexcept : live_(std::move(live)) {}
    RunningSystem(RunningSystem&&) noexcept = default;
    RunningSystem& operator=(RunningSystem&& other) noexcept;
    ~RunningSystem();

    bool holdsSystem() const noexcept { return live_ != nullptr; }
    // Require holdsSystem().
    LiveSystem& live() const noexcept { return *live_; }
    LiveSystem* operator->() const noexcept { return live_.get(); }

    // Tears down and destroys the held system, if any.
    void reset() noexcept;

private:
    std::unique_ptr<LiveSystem> live_;
};

}  // namespace Trelvik::Core::Orchestration
