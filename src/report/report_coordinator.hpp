#pragma once
// Turns a report contract's snapshot into an accepted (or uncertain) report. It holds one route per
// contract with a proposal return: what the contract's inputs must look like (source endpoint, the first
// declared connection that carries it to the transformer, the source port's shape and element type), the
// connection that returns proposals, and the contract's proposal return binding. Each snapshot is checked
// against its route before the bounded generator runs; the generated label is then accepted against the
// canonical prompt's bytes as workspace evidence.
//
// A contract input carried to its transformer over more than one connection passes validation, but its
// records from any connection other than the first declared one fail the route check ("report snapshot
// input does not match its declared source port"), so such a system fails at its first report that sees
// one.
//
// Not copyable; the generator must stay callable for the coordinator's life. Single-threaded.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"
#include "report/bounded_report_generator.hpp"
#include "report/proposal_return_binding.hpp"
#include "report/report_acceptance.hpp"
#include "report/report_snapshot.hpp"

namespace Trelvik::Core::Orchestration {

struct ReportInputBinding {
    std::string engine;
    std::string port;
    std::string connection;  // the first declared connection from this input to the transformer
    std::vector<std::uint64_t> shape;
    DType dtype = DType::Float32;
};

struct ReportRoute {
    ReportContractSpec contract;
    ProposalReturnSpec proposalReturn;
    std::string returnConnection;
    std::vector<ReportInputBinding> inputs;  // in declared order
    ProposalReturnBinding binding;
};

struct ReportRequest {
    std::string task;
    std::int32_t stateCode = 0;
    double stability = 0.0;
    double confidence = 0.0;
};

struct ReportDelivery {
    std::string returnConnection;
    ReportAcceptance acceptance;
};

class ReportCoordinator {
public:
    // std::invalid_argument "report coordinator requires a bounded generator", then the first validation
    // finding of the spec ("<path>: <message>"), then the faults of bindProposalReturn. `capacity` is the
    // identity capacity of every proposal return.
    ReportCoordinator(const SystemSpec& spec, BoundedReportGenerator generator, std::uint64_t capacity);
    ReportCoordinator(const ReportCoordinator&) = delete;
    ReportCoordinator& operator=(const ReportCoordinator&) = delete;

    // std::invalid_argument "snapshot has no report return binding", "report snapshot input count differs
    // from the declared contract", "report snapshot input does not match its declared source port",
    // "observer selected an undeclared report task"; the generator runs only once all of them passed.
    // Faults of the generator, the prompt and the acceptance pass through.
    ReportDelivery snapshotReport(const ReportSnapshot& snapshot, const ReportRequest& request,
                                  std::int64_t sessionTime);

private:
    BoundedReportGenerator generator_;
    std::map<std::string, ReportRoute> routes_;  // by contract id
};

// The proposal id of a snapshot: the contract id, "-" and the SHA-256 of "<contract>:<latestTime>" followed
// by ":<producer epoch>.<counter>" per input, so equal committed messages give equal ids.
std::string reportSourceIdentity(const ReportSnapshot& snapshot);

}  // namespace Trelvik::Core::Orchestration
