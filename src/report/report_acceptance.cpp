/*
 * Takes one generated label through the label check and, when the outcome is certain, through the
 * contract's proposal return within the same call. An uncertain outcome leaves early with neither
 * proposal nor injection. Otherwise the evidence and times are checked and the expiry worked out
 * before the proposal return is touched, so a fault in those steps leaves it unchanged. Acceptance
 * and the pick-up of the injection then use the same session time.
 */
#include "report/report_acceptance.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "orchestration/encoding/sha256.hpp"
#include "report/report_label.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::int64_t kLatestModelTime = std::numeric_limits<std::int64_t>::max();

// Has no default branch: a value outside the three enumerators falls through to the throw.
ReportState stateOf(ProposalAcceptance acceptance) {
    switch (acceptance) {
        case ProposalAcceptance::Queued:
            return ReportState::Delivered;
        case ProposalAcceptance::Duplicate:
            return ReportState::Duplicate;
        case ProposalAcceptance::Expired:
            return ReportState::Expired;
    }
    throw std::logic_error("unknown proposal acceptance");
}

}  // namespace

ReportAcceptance acceptReportProposal(ProposalReturnBinding& binding, std::string proposalId,
                                      std::string task, std::string label, std::int32_t stateCode,
                                      double stability, double confidence, std::int64_t sourceStateTime,
                                      std::int64_t sessionTime,
                                      std::span<const std::uint8_t> workspaceEvidence) {
    ReportLabelDecision decision =
        checkReportLabel(std::move(label), stateCode, stability, confidence, binding.contract);
    // The state starts as Uncertain, which is already right for the early return below; a certain
    // label has it overwritten after acceptance.
    ReportAcceptance result{.label = std::move(decision.label),
                            .stateCode = decision.stateCode,
                            .stability = decision.stability,
                            .confidence = decision.confidence,
                            .uncertain = decision.uncertain,
                            .state = ReportState::Uncertain,
                            .proposal = std::nullopt,
                            .injection = std::nullopt};
    if (result.uncertain) {
        return result;
    }
    if (workspaceEvidence.empty()) {
        throw std::invalid_argument("public report requires workspace evidence");
    }
    // Equality is allowed: with session time 100, a source time of 100 passes and 101 throws. A
    // negative source time fails with the same message.
    if (sourceStateTime < 0 || sourceStateTime > sessionTime) {
        throw std::invalid_argument("report source state lies in the future");
    }
    // sourceStateTime >= 0 here, so the subtraction cannot overflow either.
    const std::int64_t ttl = binding.proposalReturn.ttlNs;
    // Compares by subtraction because adding first could overflow a signed integer, which is
    // undefined. With a source time of maximum - 5, a ttl of 5 passes and expires exactly at the
    // maximum, while a ttl of 6 throws.
    if (kLatestModelTime - sourceStateTime < ttl) {
        throw std::overflow_error("proposal expiry overflows model time");
    }
    result.proposal = CognitiveProposal{.proposal_id = std::move(proposalId),
                                        .task = std::move(task),
                                        .label = result.label,
                                        .confidence = confidence,
                                        .source_state_time = sourceStateTime,
                                        .expires_at = sourceStateTime + ttl,
                                        .evidence_hash = sha256(workspaceEvidence)};
    const ProposalAcceptance acceptance =
        binding.returnPath.accept(*result.proposal, sessionTime, workspaceEvidence, confidence);
    result.state = stateOf(acceptance);
    // Duplicate and expired proposals stay in the result for the record but get no injection.
    if (acceptance == ProposalAcceptance::Queued) {
        result.injection = binding.returnPath.nextInjection(sessionTime);
        if (!result.injection || result.injection->stale) {
            throw std::logic_error("accepted report proposal was not delivered live");
        }
    }
    return result;
}

}  // namespace Trelvik::Core::Orchestration
