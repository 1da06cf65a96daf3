#pragma once
// The artifact I/O engine: every sync engine of a system. A source publishes the input record that its
// work names (by ordinal, engine and time) as a sealed float32 tensor on its one outgoing connection; a
// sink reads each delivered float32 message and keeps it as an output record. Both take effect only at
// commit: the consumed input is erased and the output appended to the shared state then, and an abort
// (or a failed processWork, or a stop) retires what was produced and restores the statistics.
//
// The engine owns its copy of the definition, shares the resolver's state and does not own the store,
// which must outlive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/io_engine/artifact_io_records.hpp"
#include "app/io_engine/artifact_io_shared.hpp"
#include "orchestration/engine.hpp"
#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

class IoEngine final : public IEngine {
public:
    IoEngine(IoDefinition definition, std::shared_ptr<ArtifactIoShared> shared, TensorStore* store,
             EngineDescriptor descriptor);

    const EngineDescriptor& descriptor() const override { return descriptor_; }
    const std::vector<PortSpec>& ports() const override { return definition_.engine.ports; }
    void start(std::uint64_t epoch) override;
    void stop() noexcept override;
    WorkResult processWork(const WorkItem& item) override;
    void commit(std::uint64_t transitionId) override;
    void abort(std::uint64_t transitionId) override;
    std::vector<std::uint8_t> snapshot() const override;
    void restore(std::span<const std::uint8_t> bytes) override;
    const EngineStatistics& statistics() const override { return statistics_; }
    const std::vector<ExecutionRecord>& executionRecords() const override { return executionRecords_; }

    // The one declared port of that direction. Raises std::invalid_argument "artifact I/O engine
    // requires exactly one active port" or "artifact I/O engine has no active port".
    static const PortSpec& activePort(const EngineSpec& engine, PortDirection direction);

private:
    WorkResult processSource(const WorkItem& item);
    void processSink(const WorkItem& item);
    // Undoes the prepared transition: the statistics come back and a produced tensor is retired.
    void rollBack();
    void forgetTransition() noexcept;

    IoDefinition definition_;
    std::shared_ptr<ArtifactIoShared> shared_;
    TensorStore* store_;
    EngineDescriptor descriptor_;
    std::uint64_t epoch_ = 0;
    bool started_ = false;
    EngineStatistics statistics_;
    EngineStatistics savedStatistics_;
    std::uint64_t preparedTransition_ = 0;
    bool prepared_ = false;
    std::optional<std::uint64_t> consumedInput_;
    std::optional<PayloadHandle> producedPayload_;
    std::optional<PayloadHandle> consumedPayload_;
    std::optional<OutputRecord> pendingOutput_;
    std::vector<ExecutionRecord> executionRecords_;  // never filled: nothing reads it
};

}  // namespace Trelvik::Core::Orchestration
