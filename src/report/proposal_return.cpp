/*
 * Checks proposals on arrival, queues the accepted ones in order and hands them out one at a time
 * as input for JORV. pending_ holds what is still to be taken and identities_ what was recorded on
 * acceptance; a pending proposal keeps its entry in identities_, so its id cannot be queued twice.
 * accept and nextInjection advance one shared session clock.
 */
#include "report/proposal_return.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "orchestration/encoding/sha256.hpp"

namespace Trelvik::Core::Orchestration {

ProposalReturn::ProposalReturn(ReportContractSpec contract, ProposalReturnSpec proposalReturn,
                               std::uint64_t identityCapacity)
    : contract_(std::move(contract)),
      return_(std::move(proposalReturn)),
      identityCapacity_(identityCapacity) {
    if (identityCapacity == 0) {
        throw std::invalid_argument("proposal return capacity must be positive");
    }
}

ProposalAcceptance ProposalReturn::accept(const CognitiveProposal& proposal, std::int64_t sessionTime,
                                          std::span<const std::uint8_t> workspaceEvidence,
                                          double workspaceConfidence) {
    const CognitiveProposal checked =
        parseProposalJson(canonicalProposalJson(proposal).dump(), contract_, return_);
    requireMonotonic(sessionTime);
    if (workspaceEvidence.empty() || sha256(workspaceEvidence) != checked.evidence_hash) {
        throw std::invalid_argument("proposal evidence hash does not match the current workspace evidence");
    }
    if (!std::isfinite(workspaceConfidence) || workspaceConfidence < 0.0 || workspaceConfidence > 1.0) {
        throw std::invalid_argument("workspace confidence must be finite and in [0,1]");
    }
    // Recorded before the check below, so a proposal from the future still moves the clock: after
    // such a refusal at 200, a call at 150 fails. The failures above this line leave the object
    // unchanged.
    lastSessionTime_ = sessionTime;
    if (sessionTime < checked.source_state_time) {
        throw std::invalid_argument("proposal source state lies in the future");
    }
    // Done before the lookup and the capacity test, so expired ids free their slots first. A
    // proposal that is already expired when first sent is therefore answered Expired again on a
    // repeat, not Duplicate.
    forgetExpired(sessionTime);

    const auto known = std::find_if(identities_.begin(), identities_.end(), [&](const CognitiveProposal& p) {
        return p.proposal_id == checked.proposal_id;
    });
    if (known != identities_.end()) {
        if (*known != checked) {
            throw std::invalid_argument("proposal id was reused with different content");
        }
        return ProposalAcceptance::Duplicate;
    }
    // Comes after the lookup, so a repeat is still answered Duplicate when the list is full.
    if (identities_.size() >= identityCapacity_) {
        throw std::overflow_error("proposal return identity capacity exhausted");
    }
    identities_.push_back(checked);
    if (checked.expires_at < sessionTime) {
        return ProposalAcceptance::Expired;
    }
    pending_.push_back(checked);
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const CognitiveProposal& a, const CognitiveProposal& b) {
                         return std::tie(a.source_state_time, a.proposal_id) <
                                std::tie(b.source_state_time, b.proposal_id);
                     });
    return ProposalAcceptance::Queued;
}

std::optional<ProposalInjection> ProposalReturn::nextInjection(std::int64_t sessionTime) {
    requireMonotonic(sessionTime);
    lastSessionTime_ = sessionTime;
    if (pending_.empty()) {
        return std::nullopt;
    }
    ProposalInjection injection;
    // Only pending_ loses the proposal; its identity remains, so sending it again up to its expiry
    // gives Duplicate.
    injection.proposal = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // The expiry time itself still counts as valid: a proposal expiring at 500 can be injected at
    // 500 and is stale at 501.
    injection.stale = injection.proposal.expires_at < sessionTime;
    if (!injection.stale) {
        injection.modality = injectIntoJorv(injection.proposal, sessionTime);
    }
    return injection;
}

// For the vocabulary {left, right, unsure}, label right and confidence 0.75 give {0, 1, 0, 0.75}.
// Expiry and label are tested here because the method is public and may get a proposal that accept
// never saw.
std::vector<float> ProposalReturn::injectIntoJorv(const CognitiveProposal& proposal,
                                                  std::int64_t sessionTime) const {
    if (proposal.expires_at < sessionTime) {
        throw std::invalid_argument("stale proposal cannot be injected into JORV");
    }
    const auto& vocabulary = contract_.vocabulary;
    const auto label = std::find(vocabulary.begin(), vocabulary.end(), proposal.label);
    if (label == vocabulary.end()) {
        throw std::invalid_argument("proposal label is outside the report vocabulary");
    }
    std::vector<float> modality(vocabulary.size() + 1, 0.0f);
    modality[static_cast<std::size_t>(label - vocabulary.begin())] = 1.0f;
    modality.back() = static_cast<float>(proposal.confidence);
    return modality;
}

void ProposalReturn::requireMonotonic(std::int64_t sessionTime) const {
    if (lastSessionTime_ && sessionTime < *lastSessionTime_) {
        throw std::invalid_argument("proposal session time must be monotonic");
    }
}

// A stale proposal still waiting in pending_ keeps its identity; without that, its id could be
// accepted a second time while the first is queued.
void ProposalReturn::forgetExpired(std::int64_t sessionTime) {
    std::erase_if(identities_, [&](const CognitiveProposal& p) {
        return p.expires_at < sessionTime && !isPending(p.proposal_id);
    });
}

bool ProposalReturn::isPending(const std::string& proposalId) const {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const CognitiveProposal& p) { return p.proposal_id == proposalId; });
}

}  // namespace Trelvik::Core::Orchestration
