#pragma once
// The return path of one report contract's proposals into a JORV input. It remembers the identities of
// accepted proposals (at most identityCapacity, forgetting expired ones no longer pending), keeps
// accepted proposals pending in (source_state_time, proposal_id) order until they are taken, and turns
// a proposal into the return modality: one float per vocabulary label, 1 at the proposal's label, and
// the confidence as a last element. Session times only move forward across accept and nextInjection.
// Plain value owning copies of its contract and return specs; single-threaded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"
#include "report/cognitive_proposal.hpp"

namespace Trelvik::Core::Orchestration {

enum class ProposalAcceptance : std::uint8_t { Queued = 0, Duplicate = 1, Expired = 2 };

struct ProposalInjection {
    CognitiveProposal proposal;
    bool stale = false;           // expired at the session time it was taken
    std::vector<float> modality;  // empty when stale

    friend bool operator==(const ProposalInjection&, const ProposalInjection&) = default;
};

class ProposalReturn {
public:
    // std::invalid_argument "proposal return capacity must be positive" for capacity 0.
    ProposalReturn(ReportContractSpec contract, ProposalReturnSpec proposalReturn,
                   std::uint64_t identityCapacity);

    // The proposal is first written as canonical JSON and parsed back against this return, so every
    // proposal passes the same checks. Failures: std::invalid_argument for an invalid proposal, a session
    // time before the last one, evidence whose SHA-256 differs from the proposal's, a workspace
    // confidence outside [0,1], a source state after the session time (the session time stays recorded)
    // and a reused id with other content; std::overflow_error "proposal return identity capacity
    // exhausted".
    ProposalAcceptance accept(const CognitiveProposal& proposal, std::int64_t sessionTime,
                              std::span<const std::uint8_t> workspaceEvidence, double workspaceConfidence);

    // Takes the first pending proposal, if any; a stale one gets no modality.
    std::optional<ProposalInjection> nextInjection(std::int64_t sessionTime);

    // std::invalid_argument "stale proposal cannot be injected into JORV" or "proposal label is outside
    // the report vocabulary".
    std::vector<float> injectIntoJorv(const CognitiveProposal& proposal, std::int64_t sessionTime) const;

private:
    void requireMonotonic(std::int64_t sessionTime) const;
    void forgetExpired(std::int64_t sessionTime);
    bool isPending(const std::string& proposalId) const;

    ReportContractSpec contract_;
    ProposalReturnSpec return_;
    std::vector<CognitiveProposal> pending_;     // sorted by (source_state_time, proposal_id), stable
    std::vector<CognitiveProposal> identities_;  // in acceptance order
    std::uint64_t identityCapacity_;
    std::optional<std::int64_t> lastSessionTime_;
};

}  // namespace Trelvik::Core::Orchestration
