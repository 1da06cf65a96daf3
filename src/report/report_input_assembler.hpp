#pragma once
// Collects one report contract's committed inputs and yields a snapshot once every declared input is
// present and the messages behind them differ from those of the last snapshot it yielded. It keeps the
// latest input per endpoint for the whole run; an input never moves backwards in model time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"
#include "report/report_snapshot.hpp"

namespace Trelvik::Core::Orchestration {

class ReportInputAssembler {
public:
    // std::invalid_argument "report input assembler requires an allowlist" for a contract without inputs.
    explicit ReportInputAssembler(ReportContractSpec contract);

    // Stores the input, replacing the endpoint's earlier one, and returns the new snapshot, if any.
    // std::invalid_argument, leaving the assembler unchanged: "report input belongs to another contract",
    // "report input endpoint is not allowlisted", "report input moved backwards in model time".
    std::optional<ReportSnapshot> commit(CommittedReportInput input);

private:
    ReportContractSpec contract_;
    std::map<std::string, CommittedReportInput> latest_;  // by engine id, line feed, port id
    std::optional<std::vector<MessageId>> lastEmitted_;   // in declared input order
};

}  // namespace Trelvik::Core::Orchestration
