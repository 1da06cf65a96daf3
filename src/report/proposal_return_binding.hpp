#pragma once
// A report contract paired with its proposal return, and the ProposalReturn built from copies of both.
// The report coordinator keeps one per contract.

#include <cstdint>

#include "orchestration/system_spec.hpp"
#include "report/proposal_return.hpp"

namespace Trelvik::Core::Orchestration {

struct ProposalReturnBinding {
    ReportContractSpec contract;
    ProposalReturnSpec proposalReturn;
    ProposalReturn returnPath;
};

// std::invalid_argument, in this order: "proposal return capacity must be positive", "proposal return
// references a different report contract", "proposal return ttl must be positive".
ProposalReturnBinding bindProposalReturn(ReportContractSpec contract, ProposalReturnSpec proposalReturn,
                                         std::uint64_t identityCapacity);

}  // namespace Trelvik::Core::Orchestration
