#pragma once
// Drives any IRuntime as an orchestration engine. Declared ports map onto the runtime's input and
// output names, model time onto its clock grid; message payloads are read from the tensor store into
// the runtime and every output binding is read back into a newly sealed payload. Each work item is a
// transaction: a runtime checkpoint taken first is restored by abort or by any failure on the way.
//
// The engine owns its runtime; the tensor store is not owned and must outlive the engine. The payload
// of a consumed message is retired on commit, so an aborted item can be run again with the same message.
// Failures are rethrown unchanged after the rollback, unless the runtime cannot restore its checkpoint:
// that error then replaces the first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/engine.hpp"
#include "orchestration/runtime_interface.hpp"
#include "orchestration/runtime_mapping.hpp"
#include "orchestration/tensor_descriptor.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

// The replay identity stamped on every publication unless the factory is given another.
inline constexpr std::string_view kDefaultRuntimeReplayIdentity = "orchestration";

class RuntimeEngine final : public IEngine {
public:
    // std::invalid_argument "runtime engine has no runtime" for an empty runtime, and
    // "runtime mapping references missing port '<port>'" when a binding names no port of the spec
    // with its direction.
    RuntimeEngine(EngineSpec spec, EngineDescriptor descriptor, RuntimeMapping mapping,
                  std::unique_ptr<Runtime::IRuntime> runtime, TensorStore* store,
                  std::string replayIdentity = std::string(kDefaultRuntimeReplayIdentity));
    RuntimeEngine(const RuntimeEngine&) = delete;  // its bindings point into its own members
    RuntimeEngine& operator=(const RuntimeEngine&) = delete;
    ~RuntimeEngine() override;

    const EngineDescriptor& descriptor() const override { return descriptor_; }
    const std::vector<PortSpec>& ports() const override { return spec_.ports; }
    void start(std::uint64_t epoch) override;
    // Retires the prepared payloads; leaves the runtime and the statistics as they are.
    void stop() noexcept override;
    WorkResult processWork(const WorkItem& item) override;
    void commit(std::uint64_t transitionId) noexcept override;
    void abort(std::uint64_t transitionId) override;
    // The "CORTENG1" blob; refused while a transition is prepared.
    std::vector<std::uint8_t> snapshot() const override;
    // The blob's size from the runtime's own size query, without building the blob.
    std::uint64_t snapshotSize() override;
    // Restores the runtime and the statistics, never the epoch or the execution records.
    void restore(std::span<const std::uint8_t> bytes) override;
    const EngineStatistics& statistics() const override { return statistics_; }
    const std::vector<ExecutionRecord>& executionRecords() const override { return executionRecords_; }

private:
    // Bindings resolved against the spec's ports at construction.
    struct InputBinding {
        const std::string* port = nullptr;          // key of mapping_.inputs
        const std::string* runtimeInput = nullptr;  // value of mapping_.inputs
        std::size_t portIndex = 0;                  // into spec_.ports
        std::uint64_t elements = 0;
    };
    struct OutputBinding {
        const RegionBinding* binding = nullptr;  // into mapping_.outputs
        std::size_t portIndex = 0;
        std::uint64_t elements = 0;
        TensorDescriptor descriptor;  // of the payloads it seals
    };

    void beginRecord(const WorkItem& item);
    void consumeMessage(const BusMessage& message, std::int64_t runtimeTime);
    void publishOutput(const OutputBinding& output, WorkResult& result);
    void retirePrepared() noexcept;
    void retireConsumed() noexcept;
    void rollBack();
    void requireSettled() const;

    EngineSpec spec_;
    EngineDescriptor descriptor_;
    RuntimeMapping mapping_;
    std::unique_ptr<Runtime::IRuntime> runtime_;
    TensorStore* store_;
    std::string replayIdentity_;
    std::string provenance_;  // "engine:<id>:<config hash>"
    std::vector<InputBinding> inputs_;
    std::vector<OutputBinding> outputs_;

    std::uint64_t epoch_ = 0;
    bool started_ = false;
    EngineStatistics statistics_;

    std::uint64_t preparedTransitionId_ = 0;
    bool preparing_ = false;
    std::unique_ptr<Runtime::RuntimeCheckpoint> checkpoint_;
    EngineStatistics savedStatistics_;
    std::vector<PayloadHandle> preparedPayloads_;
    std::optional<PayloadHandle> consumedPayload_;  // retired on commit
    std::optional<ExecutionRecord> pendingRecord_;
    std::vector<ExecutionRecord> executionRecords_;

    std::vector<float> values_;  // reused buffer for one port's floats
};

}  // namespace Trelvik::Core::Orchestration
