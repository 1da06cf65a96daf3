#pragma once
// The report road of one run. Its observer buffers the committed outputs that report contracts read;
// between scheduler runs the report step (deliverObservedReports) feeds them to the contracts'
// assemblers. A contract's first complete snapshot is its baseline; after that a report is made only
// when every input carries a new message, with the share of unchanged payloads as its stability and
// confidence. Each report is recorded for report.json, and an accepted proposal is queued on the
// contract's scheduled report engine and scheduled as root work at the report's session time.
//
// Built once per run after the scheduler; the store outlives the runtime, and the generator must stay
// callable for its life. Not copyable. Single-threaded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "report/report_coordinator.hpp"
#include "report/report_input_assembler.hpp"
#include "report/report_input_observer.hpp"
#include "report/report_runtime.hpp"

namespace Trelvik::Core::Orchestration {

// The observer's buffer and every proposal return's identity capacity in a user-system run.
inline constexpr std::uint64_t kPublicReportBound = 1024;

struct ReportContractState {
    std::string transformer;
    std::string task;  // the one trusted task of the contract's proposal return
    // Of the inputs at the last baseline or report; set together.
    std::optional<std::vector<std::uint64_t>> lastDigests;
    std::optional<std::vector<MessageId>> lastMessageIds;
};

class PublicReportRuntime final : public IPublicReportRuntime {
public:
    // std::invalid_argument "public report runtime requires exactly one trusted task per
    // proposal_return", "proposal return lost its validated report contract", "public report runtime
    // requires every report_contract to have one proposal_return", and the faults of the observer,
    // the coordinator and the assemblers.
    PublicReportRuntime(const SystemSpec& spec, TensorStore* store, BoundedReportGenerator generator,
                        std::uint64_t bound);

    ISchedulerCommitObserver& inputObserver() override { return observer_; }
    // Drains the observer. std::logic_error "observer emitted an unbound report contract" and "report
    // transformer is not scheduled-report capable"; the faults of the assemblers, the coordinator, the
    // delivery queue and the scheduler pass through. A report recorded before a failed delivery stays.
    std::uint64_t deliverObservedReports(SerialLogicalScheduler& scheduler, LiveSystem& live) override;
    const std::vector<PendingReport>& reports() const override { return reports_; }
    std::uint64_t droppedInputs() const override { return observer_.dropped(); }

private:
    // Whether the snapshot is a full refresh of the contract's last inputs; stores the baseline or the
    // refresh and gives the share of unchanged payloads.
    std::optional<double> refreshStability(ReportContractState& state, const ReportSnapshot& snapshot);
    std::uint64_t report(const ReportSnapshot& snapshot, const ReportContractState& state, double stability,
                         SerialLogicalScheduler& scheduler, LiveSystem& live);

    ReportInputObserver observer_;
    ReportCoordinator coordinator_;
    std::map<std::string, ReportInputAssembler> assemblers_;  // by contract id
    std::map<std::string, ReportContractState> states_;       // by contract id
    std::vector<PendingReport> reports_;
    std::uint64_t deliveryOrdinal_ = 0;
};

// The runtime with bound `bound`; nullptr store fails in the observer.
std::unique_ptr<IPublicReportRuntime> buildPublicReportRuntime(const SystemSpec& spec, TensorStore* store,
                                                               BoundedReportGenerator generator,
                                                               std::uint64_t bound = kPublicReportBound);

}  // namespace Trelvik::Core::Orchestration
