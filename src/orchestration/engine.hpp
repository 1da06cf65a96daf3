#pragma once
// The contract between the orchestration core and every engine, and the factory that makes engines.
//
// An engine runs one transition at a time: processWork prepares it, and the scheduler then commits or
// aborts it by the transition id it assigned. An engine rolls itself back: if processWork fails after it
// began preparing, it releases the payloads it allocated and restores its state and statistics before
// rethrowing. Commits and aborts of any other id are ignored. The scheduler and the registry keep only
// non-owning pointers to engines; a LiveEngine owns each one.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orchestration/engine_records.hpp"
#include "orchestration/system_spec.hpp"
#include "orchestration/work.hpp"
#include "orchestration/work_result.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

class IEngine {
public:
    virtual ~IEngine() = default;
    virtual const EngineDescriptor& descriptor() const = 0;
    virtual const std::vector<PortSpec>& ports() const = 0;
    // A zero epoch or a second start raises std::logic_error.
    virtual void start(std::uint64_t epoch) = 0;
    // Drops any prepared transition and marks the engine not started; never throws.
    virtual void stop() noexcept = 0;
    virtual WorkResult processWork(const WorkItem& item) = 0;
    virtual void commit(std::uint64_t transitionId) = 0;
    virtual void abort(std::uint64_t transitionId) = 0;
    // Called only outside a prepared transition.
    virtual std::vector<std::uint8_t> snapshot() const = 0;
    // snapshot().size(), under the same condition; an engine that can tell it more cheaply overrides it.
    virtual std::uint64_t snapshotSize() { return snapshot().size(); }
    // All or nothing; refused while a transition is prepared.
    virtual void restore(std::span<const std::uint8_t> bytes) = 0;
    virtual const EngineStatistics& statistics() const = 0;
    virtual const std::vector<ExecutionRecord>& executionRecords() const = 0;
};

class IEngineFactory {
public:
    virtual ~IEngineFactory() = default;
    virtual EngineDescriptor descriptor() const = 0;
    // A capability the factory does not know answers status kProbeUnsupported.
    virtual ProbeEvidence probeCapability(std::string_view capability) const = 0;
    // The store is not owned and outlives the engine.
    virtual std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const& store) = 0;
};

}  // namespace Trelvik::Core::Orchestration
