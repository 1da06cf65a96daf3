#pragma once
// What a run needs of the report runtime, which turns committed engine outputs into reports and queues
// accepted proposals back into the system. The report subsystem implements IPublicReportRuntime; a run
// builds one only when the system declares report contracts, installs its observer on the scheduler and
// asks it for report deliveries after every scheduler run.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orchestration/id.hpp"
#include "orchestration/message.hpp"
#include "orchestration/scheduler_commit_observer.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct LiveSystem;
class SerialLogicalScheduler;
class TensorStore;

// One committed engine output that a report contract may consume. Passed through, never read, here.
struct CommittedReportInput {
    std::string reportContract;
    std::string connectionId;
    MessageId messageId;
    std::string engineId;
    std::string portId;
    std::int64_t modelTime = 0;
    DType dtype = DType::Float32;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const CommittedReportInput&, const CommittedReportInput&) = default;
};

// One report the runtime produced; what report.json shows of it.
struct PendingReport {
    std::string contractId;
    std::int64_t sourceStateTime = 0;
    std::int64_t scheduledTime = 0;
    std::int32_t state = 0;  // 0 no acceptance tried, 1 accepted and scheduled, 2 and 3 refused
    std::string label;
    double stability = 0.0;
    double confidence = 0.0;

    friend bool operator==(const PendingReport&, const PendingReport&) = default;
};

// Generates a report's text with a transformer engine, within the contract's vocabulary.
using ReportGenerator =
    std::function<std::string(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                              std::span<const CommittedReportInput> inputs)>;

class IPublicReportRuntime {
public:
    virtual ~IPublicReportRuntime() = default;
    // Installed as the scheduler's commit observer; lives as long as the runtime.
    virtual ISchedulerCommitObserver& inputObserver() = 0;
    // Turns what the observer collected since the last call into reports and schedules the accepted
    // deliveries; returns how many it scheduled.
    virtual std::uint64_t deliverObservedReports(SerialLogicalScheduler& scheduler, LiveSystem& live) = 0;
    virtual const std::vector<PendingReport>& reports() const = 0;
};

// Builds the report runtime of a system with report contracts; the store outlives it.
using ReportRuntimeBuilder = std::function<std::unique_ptr<IPublicReportRuntime>(
    const SystemSpec& spec, TensorStore* store, ReportGenerator generator)>;

}  // namespace Trelvik::Core::Orchestration
