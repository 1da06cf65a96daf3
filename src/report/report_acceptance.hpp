#pragma once
// Accepting one generated report: the label check decides whether it is certain; a certain label becomes
// a cognitive proposal bound to the workspace evidence (the canonical prompt's bytes), which the
// contract's proposal return accepts and, when queued, hands back at once as a live injection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "report/cognitive_proposal.hpp"
#include "report/proposal_return.hpp"
#include "report/proposal_return_binding.hpp"

namespace Trelvik::Core::Orchestration {

// Written as the "state" of each report.json record.
enum class ReportState : std::int32_t { Uncertain = 0, Delivered = 1, Duplicate = 2, Expired = 3 };

struct ReportAcceptance {
    std::string label;  // after the label check: the generated label or the contract's uncertain label
    std::int32_t stateCode = 0;
    double stability = 0.0;
    double confidence = 0.0;
    bool uncertain = false;
    ReportState state = ReportState::Uncertain;
    std::optional<CognitiveProposal> proposal;   // set once a proposal was built
    std::optional<ProposalInjection> injection;  // set when the proposal was delivered live

    friend bool operator==(const ReportAcceptance&, const ReportAcceptance&) = default;
};

// Faults of the label check and of ProposalReturn::accept pass through; besides them std::invalid_argument
// "public report requires workspace evidence", "report source state lies in the future", std::overflow_error
// "proposal expiry overflows model time" and std::logic_error "accepted report proposal was not delivered
// live". A fault after the proposal return accepted leaves it accepted there.
ReportAcceptance acceptReportProposal(ProposalReturnBinding& binding, std::string proposalId,
                                      std::string task, std::string label, std::int32_t stateCode,
                                      double stability, double confidence, std::int64_t sourceStateTime,
                                      std::int64_t sessionTime,
                                      std::span<const std::uint8_t> workspaceEvidence);

}  // namespace Trelvik::Core::Orchestration
