/*
 * Builds one route per proposal return from the validated spec, then uses the routes to turn
 * snapshots into deliveries. The constructor resolves the connections and ports once, so a later
 * call only compares a snapshot with its stored route. A report call finds the route, checks
 * inputs and task, generates the label, builds the evidence and hands both to acceptance. The
 * routes are the state shared between calls, since each one holds the proposal return binding that
 * acceptance works on.
 */
#include "report/report_coordinator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "orchestration/encoding/sha256.hpp"
#include "orchestration/validator.hpp"
#include "report/report_prompt.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The validated spec guarantees every look-up below finds its item.
template <typename Item, typename Predicate>
const Item& firstOf(const std::vector<Item>& items, Predicate predicate) {
    const auto found = std::find_if(items.begin(), items.end(), predicate);
    if (found == items.end()) {
        throw std::logic_error("validated report system lacks a declared item");
    }
    return *found;
}

// The connection is matched on the full source endpoint but only on the engine of its target, so
// the transformer's receiving port plays no part. Shape and element type come from the source
// port's declaration.
ReportInputBinding inputBinding(const SystemSpec& spec, const ReportContractSpec& contract,
                                const EndpointSpec& input) {
    const ConnectionSpec& connection = firstOf(spec.connections, [&](const ConnectionSpec& c) {
        return c.from == input && c.to.engine == contract.transformerEngine;
    });
    const EngineSpec& engine =
        firstOf(spec.engines, [&](const EngineSpec& e) { return e.id == input.engine; });
    const PortSpec& port = firstOf(engine.ports, [&](const PortSpec& p) { return p.id == input.port; });
    return ReportInputBinding{input.engine, input.port, connection.id, port.shape, port.dtype};
}

ReportRoute routeOf(const SystemSpec& spec, const ProposalReturnSpec& proposalReturn,
                    std::uint64_t capacity) {
    const ReportContractSpec& contract = firstOf(spec.reportContracts, [&](const ReportContractSpec& c) {
        return c.id == proposalReturn.reportContract;
    });
    // Here the target must match as a full endpoint, engine and port, while the source may be any
    // port of the transformer.
    const ConnectionSpec& returnConnection = firstOf(spec.connections, [&](const ConnectionSpec& c) {
        return c.from.engine == contract.transformerEngine && c.to == proposalReturn.target;
    });
    std::vector<ReportInputBinding> inputs;
    for (const EndpointSpec& input : contract.inputs) {
        inputs.push_back(inputBinding(spec, contract, input));
    }
    ProposalReturnBinding binding = bindProposalReturn(contract, proposalReturn, capacity);
    return ReportRoute{contract, proposalReturn, returnConnection.id, std::move(inputs), std::move(binding)};
}

// Shapes must be equal in rank, sizes and order: {2, 3} does not match {3, 2}.
bool matches(const CommittedReportInput& input, const ReportInputBinding& binding) {
    return input.connection == binding.connection && input.shape == binding.shape &&
           input.dtype == binding.dtype;
}

// Looks inputs up by endpoint, so their order in the snapshot does not matter. The size check and
// the look-up work together: for declared inputs A and B, a snapshot of A, B, C fails on its
// count, and one of A, A fails when B is not found.
void checkInputs(const ReportSnapshot& snapshot, const ReportRoute& route) {
    if (snapshot.inputs.size() != route.inputs.size()) {
        throw std::invalid_argument("report snapshot input count differs from the declared contract");
    }
    for (const ReportInputBinding& binding : route.inputs) {
        const auto input = std::find_if(snapshot.inputs.begin(), snapshot.inputs.end(), [&](const auto& i) {
            return i.engine == binding.engine && i.port == binding.port;
        });
        // The end test must come first, since it guards the dereference.
        if (input == snapshot.inputs.end() || !matches(*input, binding)) {
            throw std::invalid_argument("report snapshot input does not match its declared source port");
        }
    }
}

}  // namespace

ReportCoordinator::ReportCoordinator(const SystemSpec& spec, BoundedReportGenerator generator,
                                     std::uint64_t capacity)
    : generator_(std::move(generator)) {
    // Tests the member, because the parameter has already been moved from by the time the body
    // runs.
    if (!generator_) {
        throw std::invalid_argument("report coordinator requires a bounded generator");
    }
    // Must run before any route is built: the look-ups in routeOf rely on a valid spec.
    requireValidSpec(spec);
    for (const ProposalReturnSpec& proposalReturn : spec.proposalReturns) {
        ReportRoute route = routeOf(spec, proposalReturn, capacity);
        // The key is copied out first because the route, and the contract id within it, is moved
        // in the next statement. Should an id occur twice, try_emplace keeps the first route.
        const std::string id = route.contract.id;
        routes_.try_emplace(id, std::move(route));
    }
}

ReportDelivery ReportCoordinator::snapshotReport(const ReportSnapshot& snapshot, const ReportRequest& request,
                                                 std::int64_t sessionTime) {
    const auto found = routes_.find(snapshot.contract);
    if (found == routes_.end()) {
        throw std::invalid_argument("snapshot has no report return binding");
    }
    // A mutable reference, not a copy, so that what the binding accepts is still known at the next
    // snapshot of this contract.
    ReportRoute& route = found->second;
    checkInputs(snapshot, route);
    const std::vector<std::string>& tasks = route.proposalReturn.tasks;
    if (std::find(tasks.begin(), tasks.end(), request.task) == tasks.end()) {
        throw std::invalid_argument("observer selected an undeclared report task");
    }

    const ReportContractSpec& contract = route.contract;
    std::string label = generator_(Id<EngineTag>(contract.transformerEngine), contract, snapshot.inputs);
    const std::vector<std::uint8_t> evidence = reportPromptBytes(contract, snapshot);
    // The oldest input's time is the source state time, so the stalest input decides the expiry.
    // With inputs at 10 and 40 and a ttl of 50, the proposal expires at 60, not 90.
    ReportAcceptance acceptance = acceptReportProposal(
        route.binding, reportSourceIdentity(snapshot), request.task, std::move(label), request.stateCode,
        request.stability, request.confidence, snapshot.earliestTime, sessionTime, evidence);
    return ReportDelivery{route.returnConnection, std::move(acceptance)};
}

// The separators keep number boundaries apart: epoch 1 with counter 23 gives "1.23", epoch 12 with
// counter 3 gives "12.3". The inputs' order counts, while the task and the label do not, so
// generating again from the same snapshot yields the same id.
std::string reportSourceIdentity(const ReportSnapshot& snapshot) {
    std::string text = snapshot.contract;
    text.append(1, ':').append(std::to_string(snapshot.latestTime));
    for (const CommittedReportInput& input : snapshot.inputs) {
        text.append(1, ':').append(std::to_string(input.messageId.producerEpoch));
        text.append(1, '.').append(std::to_string(input.messageId.counter));
    }
    std::string identity = snapshot.contract;
    return identity.append(1, '-').append(sha256(text));
}

}  // namespace Trelvik::Core::Orchestration
