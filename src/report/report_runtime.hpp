#pragma once
// What a run needs of the report runtime, which turns committed engine outputs into reports and queues
// accepted proposals back into the system (PublicReportRuntime). A run builds one only when the system
// declares report contracts, installs its observer on the scheduler and asks it for report deliveries
// after every scheduler run.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "orchestration/scheduler_commit_observer.hpp"
#include "orchestration/system_spec.hpp"
#include "report/bounded_report_generator.hpp"
#include "report/committed_report_input.hpp"
#include "report/pending_report.hpp"

namespace Trelvik::Core::Orchestration {

struct LiveSystem;
class SerialLogicalScheduler;
class TensorStore;

class IPublicReportRuntime {
public:
    virtual ~IPublicReportRuntime() = default;
    // Installed as the scheduler's commit observer; lives as long as the runtime.
    virtual ISchedulerCommitObserver& inputObserver() = 0;
    // Turns what the observer collected since the last call into reports and schedules the accepted
    // deliveries; returns how many it scheduled.
    virtual std::uint64_t deliverObservedReports(SerialLogicalScheduler& scheduler, LiveSystem& live) = 0;
    virtual const std::vector<PendingReport>& reports() const = 0;
    // Committed outputs the observer could not keep (a full buffer or a failed read) so far.
    virtual std::uint64_t droppedInputs() const = 0;
};

// Builds the report runtime of a system with report contracts; the store outlives it.
using ReportRuntimeBuilder = std::function<std::unique_ptr<IPublicReportRuntime>(
    const SystemSpec& spec, TensorStore* store, BoundedReportGenerator generator)>;

}  // namespace Trelvik::Core::Orchestration
