#pragma once
// A cognitive proposal: one certain label of a report contract, bound to the evidence it was made from
// and valid in model time from its source state until it expires. Every proposal, whatever its source,
// passes parseProposalJson against its contract and proposal return before it may return into a JORV
// input (format in cognitive_proposal_format.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct CognitiveProposal {
    std::string proposal_id;
    std::string task;
    std::string label;
    double confidence = 0.0;
    std::int64_t source_state_time = 0;
    std::int64_t expires_at = 0;  // source_state_time + the proposal return's ttl
    std::string evidence_hash;    // lower-case SHA-256 of the evidence

    friend bool operator==(const CognitiveProposal&, const CognitiveProposal&) = default;
};

// One JSON object holding a valid proposal of this contract and return; std::invalid_argument names the
// first broken rule. A time that does not fit a signed 64-bit integer is not an integer nanosecond time.
CognitiveProposal parseProposalJson(std::string_view text, const ReportContractSpec& contract,
                                    const ProposalReturnSpec& proposalReturn);

// The seven keys with the fields' values; its compact dump reads back to an equal proposal.
nlohmann::json canonicalProposalJson(const CognitiveProposal& proposal);

}  // namespace Trelvik::Core::Orchestration
