/*
 * Checks that a proposal return belongs to the given contract and has a positive ttl, then bundles
 * both specs with the ProposalReturn made from them.
 */
#include "report/proposal_return_binding.hpp"

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {

ProposalReturnBinding bindProposalReturn(ReportContractSpec contract, ProposalReturnSpec proposalReturn,
                                         std::uint64_t identityCapacity) {
    // Built from copies because both specs are still read below and moved into the binding at the
    // end.
    ProposalReturn returnPath(contract, proposalReturn, identityCapacity);
    if (proposalReturn.reportContract != contract.id) {
        throw std::invalid_argument("proposal return references a different report contract");
    }
    if (proposalReturn.ttlNs <= 0) {
        throw std::invalid_argument("proposal return ttl must be positive");
    }
    return ProposalReturnBinding{std::move(contract), std::move(proposalReturn), std::move(returnPath)};
}

}  // namespace Trelvik::Core::Orchestration
