#pragma once
// An engine that does nothing: every call succeeds and changes nothing, a snapshot is empty, the
// statistics and execution records stay empty. Test fakes derive from it and override only what their
// test watches; the descriptor and ports are the ones given.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orchestration/engine.hpp"

namespace Trelvik::Core::Orchestration::Testing {

class NullEngine : public IEngine {
public:
    explicit NullEngine(EngineDescriptor descriptor = {}, std::vector<PortSpec> ports = {})
        : descriptor_(std::move(descriptor)), ports_(std::move(ports)) {}

    const EngineDescriptor& descriptor() const override { return descriptor_; }
    const std::vector<PortSpec>& ports() const override { return ports_; }
    void start(std::uint64_t) override {}
    void stop() noexcept override {}
    WorkResult processWork(const WorkItem&) override { return {}; }
    void commit(std::uint64_t) override {}
    void abort(std::uint64_t) override {}
    std::vector<std::uint8_t> snapshot() const override { return {}; }
    void restore(std::span<const std::uint8_t>) override {}
    const EngineStatistics& statistics() const override { return statistics_; }
    const std::vector<ExecutionRecord>& executionRecords() const override { return records_; }

protected:
    EngineDescriptor descriptor_;
    std::vector<PortSpec> ports_;
    EngineStatistics statistics_;
    std::vector<ExecutionRecord> records_;
};

}  // namespace Trelvik::Core::Orchestration::Testing
