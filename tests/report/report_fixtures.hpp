#pragma once
// Records the report tests share: committed inputs (one float32 [2] value each unless told otherwise),
// and a contract with its proposal return.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline CommittedReportInput reportInput(std::string contract, std::string engine, std::string port,
                                        std::int64_t time, MessageId id) {
    return CommittedReportInput{.contract = std::move(contract),
                                .connection = "to_narrator",
                                .messageId = id,
                                .engine = std::move(engine),
                                .port = std::move(port),
                                .time = time,
                                .payloadHash = 100 + id.counter,
                                .shape = {2},
                                .dtype = DType::Float32,
                                .bytes = std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(id.counter))};
}

// "summary" over cortex.state: vocabulary yes, no, unsure (uncertain), both thresholds 0.5.
inline ReportContractSpec summaryContract() {
    ReportContractSpec contract;
    contract.id = std::string("summary");
    contract.transformerEngine = std::string("narrator");
    contract.inputs = {{"cortex", "state"}};
    contract.vocabulary = {"yes", "no", "unsure"};
    contract.uncertain = std::string("unsure");
    contract.maxTokens = 16;
    contract.minimumConfidence = 0.5;
    contract.minimumStability = 0.5;
    return contract;
}

// The return of "summary" into cortex.advice: task "steer", ttl 1000 ns.
inline ProposalReturnSpec summaryReturn() {
    ProposalReturnSpec proposalReturn;
    proposalReturn.id = std::string("summary_return");
    proposalReturn.reportContract = std::string("summary");
    proposalReturn.target = {"cortex", "advice"};
    proposalReturn.tasks = {"steer"};
    proposalReturn.ttlNs = 1000;
    return proposalReturn;
}

}  // namespace Trelvik::Core::Orchestration::Testing
