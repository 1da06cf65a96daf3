/*
 * Joins the proposal returns, report contracts, connections and ports of a system spec to find
 * where an engine's reports leave it. Both public functions apply the same two tests: the return's
 * contract names the engine, and the connection runs from the engine to the return's target. One
 * answers for a single connection, the other collects the bindings with their ports.
 */
#include "transformer/artifact/report_return_bindings.hpp"

#include <algorithm>
#include <stdexcept>

namespace Trelvik::Core::Orchestration {
namespace {

// The contract a proposal return names, when the engine serves it.
const ReportContractSpec* contractOf(const SystemSpec& spec, const EngineSpec& engine,
                                     const ProposalReturnSpec& proposalReturn) {
    // The first contract with the id decides, even when it belongs to another engine. The result
    // points into the spec and is valid only while its contracts stay in place.
    const auto contract = std::find_if(spec.reportContracts.begin(), spec.reportContracts.end(),
                                       [&](const ReportContractSpec& c) { return c.id == proposalReturn.reportContract; });
    if (contract == spec.reportContracts.end() || contract->transformerEngine != engine.id) {
        return nullptr;
    }
    return &*contract;
}

bool carriesReturn(const EngineSpec& engine, const ConnectionSpec& connection,
                   const ProposalReturnSpec& proposalReturn) {
    // The source port is left open here; collectReportReturnBindings looks it up afterwards.
    return connection.from.engine == engine.id && connection.to == proposalReturn.target;
}

}  // namespace

bool isReportReturnConnection(const SystemSpec& spec, const EngineSpec& engine, const ConnectionSpec& connection) {
    return std::any_of(spec.proposalReturns.begin(), spec.proposalReturns.end(),
                       [&](const ProposalReturnSpec& proposalReturn) {
                           return contractOf(spec, engine, proposalReturn) != nullptr &&
                                  carriesReturn(engine, connection, proposalReturn);
                       });
}

std::map<std::string, PortSpec> collectReportReturnBindings(const SystemSpec& spec, const EngineSpec& engine) {
    std::map<std::string, PortSpec> bindings;
    for (const ProposalReturnSpec& proposalReturn : spec.proposalReturns) {
        if (contractOf(spec, engine, proposalReturn) == nullptr) {
            continue;
        }
        const auto connection =
            std::find_if(spec.connections.begin(), spec.connections.end(),
                         [&](const ConnectionSpec& c) { return carriesReturn(engine, c, proposalReturn); });
        if (connection == spec.connections.end()) {
            throw std::invalid_argument("validated report return connection disappeared");
        }
        // The direction is tested too, so an input port with the same id is passed over.
        const auto port = std::find_if(engine.ports.begin(), engine.ports.end(), [&](const PortSpec& p) {
            return p.direction == PortDirection::Output && p.id == connection->from.port;
        });
        if (port == engine.ports.end()) {
            throw std::invalid_argument("validated report return port disappeared");
        }
        // Two returns that share a connection give one entry, with a copy of the port.
        bindings.emplace(connection->id, *port);
    }
    return bindings;
}

}  // namespace Trelvik::Core::Orchestration
