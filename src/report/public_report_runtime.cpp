/*
 * Turns committed engine outputs into scheduled report deliveries. Each input drained from the
 * observer goes to its contract's assembler; when that yields a snapshot, comparing it with the
 * contract's stored baseline gives a stability, and the coordinator makes the report. A report
 * with an injection is handed to the contract's transformer engine together with a work item. The
 * constructor fills the assembler and state maps with the same contract ids, and the delivery path
 * relies on finding both entries.
 */
#include "report/public_report_runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "orchestration/live_system.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "report/scheduled_report_engine.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Makes the pointer a reference inside the constructor's initializer list, so a null store throws
// before observer_ is built.
TensorStore& requireStore(TensorStore* store) {
    if (store == nullptr) {
        throw std::invalid_argument("public report runtime requires a tensor store");
    }
    return *store;
}

const ReportContractSpec* findContract(const SystemSpec& spec, const std::string& id) {
    const auto found = std::find_if(spec.reportContracts.begin(), spec.reportContracts.end(),
                                    [&](const ReportContractSpec& contract) { return contract.id == id; });
    return found == spec.reportContracts.end() ? nullptr : &*found;
}

}  // namespace

PublicReportRuntime::PublicReportRuntime(const SystemSpec& spec, TensorStore* store,
                                         BoundedReportGenerator generator, std::uint64_t bound)
    : observer_(spec, requireStore(store), bound), coordinator_(spec, std::move(generator), bound) {
    for (const ProposalReturnSpec& proposalReturn : spec.proposalReturns) {
        // One task is stored per contract and used in all its report requests, so there must be
        // just one to choose.
        if (proposalReturn.tasks.size() != 1) {
            throw std::invalid_argument(
                "public report runtime requires exactly one trusted task per proposal_return");
        }
        const ReportContractSpec* contract = findContract(spec, proposalReturn.reportContract);
        if (contract == nullptr) {
            throw std::invalid_argument("proposal return lost its validated report contract");
        }
        assemblers_.try_emplace(contract->id, *contract);
        states_.try_emplace(
            contract->id,
            ReportContractState{contract->transformerEngine, proposalReturn.tasks.front(), {}, {}});
    }
    // Each key is the id of a declared contract, so a smaller count means one has no return:
    // contracts A and B with a return for A alone give 1 against 2.
    if (assemblers_.size() != spec.reportContracts.size()) {
        throw std::invalid_argument(
            "public report runtime requires every report_contract to have one proposal_return");
    }
}

std::uint64_t PublicReportRuntime::deliverObservedReports(SerialLogicalScheduler& scheduler,
                                                          LiveSystem& live) {
    std::uint64_t scheduled = 0;
    while (std::optional<CommittedReportInput> input = observer_.takeNext()) {
        const auto assembler = assemblers_.find(input->contract);
        if (assembler == assemblers_.end()) {
            throw std::logic_error("observer emitted an unbound report contract");
        }
        const std::optional<ReportSnapshot> snapshot = assembler->second.commit(std::move(*input));
        if (!snapshot) {
            continue;
        }
        ReportContractState& state = states_.at(snapshot->contract);
        const std::optional<double> stability = refreshStability(state, *snapshot);
        if (stability) {
            scheduled += report(*snapshot, state, *stability, scheduler, live);
        }
    }
    return scheduled;
}

// Gives the share of inputs whose payload digest equals the baseline's: four new messages, three
// with the old digest, give 0.75. The first snapshot has nothing to compare with and just becomes
// the baseline, so it makes no report. Inputs are compared by position, which relies on snapshots
// listing them in the same order.
std::optional<double> PublicReportRuntime::refreshStability(ReportContractState& state,
                                                            const ReportSnapshot& snapshot) {
    std::vector<std::uint64_t> digests;
    std::vector<MessageId> ids;
    for (const CommittedReportInput& input : snapshot.inputs) {
        digests.push_back(input.payloadHash);
        ids.push_back(input.messageId);
    }
    if (!state.lastDigests) {
        state.lastDigests = std::move(digests);
        state.lastMessageIds = std::move(ids);
        return std::nullopt;
    }
    const std::vector<MessageId>& lastIds = *state.lastMessageIds;
    if (ids.size() != lastIds.size()) {
        return std::nullopt;
    }
    std::size_t unchanged = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == lastIds[i]) {
            // A repeated message means the snapshot is not wholly new, and the baseline stays:
            // after ids {1, 2}, a snapshot {3, 2} is passed over and {3, 4} is again compared with
            // {1, 2}.
            return std::nullopt;
        }
        unchanged += digests[i] == (*state.lastDigests)[i] ? 1 : 0;
    }
    const double stability =
        ids.empty() ? 0.0 : static_cast<double>(unchanged) / static_cast<double>(ids.size());
    state.lastDigests = std::move(digests);
    state.lastMessageIds = std::move(ids);
    return stability;
}

std::uint64_t PublicReportRuntime::report(const ReportSnapshot& snapshot, const ReportContractState& state,
                                          double stability, SerialLogicalScheduler& scheduler,
                                          LiveSystem& live) {
    // Never in the past of the scheduler, so the delivery's work can still run.
    const std::int64_t sessionTime = std::max(scheduler.now(), snapshot.latestTime);
    // The stability doubles as the confidence, so 0.75 is sent and recorded as both.
    const ReportRequest request{state.task, static_cast<std::int32_t>(ReportState::Duplicate), stability,
                                stability};
    ReportDelivery delivery = coordinator_.snapshotReport(snapshot, request, sessionTime);
    const ReportAcceptance& acceptance = delivery.acceptance;
    // Recorded whether or not a delivery follows. acceptance refers into delivery, so it must be
    // read before delivery is moved to the engine below.
    reports_.push_back(PendingReport{snapshot.contract, snapshot.earliestTime, sessionTime,
                                     static_cast<std::int32_t>(acceptance.state), acceptance.label,
                                     request.stability, request.confidence});
    if (!acceptance.injection) {
        return 0;
    }
    auto* engine = dynamic_cast<ScheduledReportEngine*>(&live.engine(state.transformer));
    if (engine == nullptr) {
        throw std::logic_error("report transformer is not scheduled-report capable");
    }
    // The engine holds the delivery before its work item is scheduled, and the item carries the
    // label the engine returned for it. The ordinal grows by one with each scheduled delivery.
    std::string label = engine->scheduleDelivery(std::move(delivery));
    scheduler.schedule(WorkItem{0, sessionTime, state.transformer, live.engineEpoch(state.transformer),
                                WorkKind::Root, std::move(label), deliveryOrdinal_++, std::nullopt});
    return 1;
}

std::unique_ptr<IPublicReportRuntime> buildPublicReportRuntime(const SystemSpec& spec, TensorStore* store,
                                                               BoundedReportGenerator generator,
                                                               std::uint64_t bound) {
    return std::make_unique<PublicReportRuntime>(spec, store, std::move(generator), bound);
}

}  // namespace Trelvik::Core::Orchestration
