/*
 * Keeps the newest input per declared endpoint and, on every commit, tries to build a full
 * snapshot from what is held. All checks precede the store, so a rejected input changes nothing.
 * Message ids are gathered in declared order, which makes them comparable with those of the last
 * snapshot.
 */
#include "report/report_input_assembler.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {
namespace {

// Without a separator, "ab" with "c" and "a" with "bc" would share a key.
std::string endpointKey(const std::string& engine, const std::string& port) {
    return engine + '\n' + port;
}

}  // namespace

ReportInputAssembler::ReportInputAssembler(ReportContractSpec contract) : contract_(std::move(contract)) {
    if (contract_.inputs.empty()) {
        throw std::invalid_argument("report input assembler requires an allowlist");
    }
}

std::optional<ReportSnapshot> ReportInputAssembler::commit(CommittedReportInput input) {
    if (input.contract != contract_.id) {
        throw std::invalid_argument("report input belongs to another contract");
    }
    const EndpointSpec endpoint{input.engine, input.port};
    if (std::find(contract_.inputs.begin(), contract_.inputs.end(), endpoint) == contract_.inputs.end()) {
        throw std::invalid_argument("report input endpoint is not allowlisted");
    }
    std::string key = endpointKey(input.engine, input.port);
    const auto stored = latest_.find(key);
    // An equal time is accepted and replaces the held input.
    if (stored != latest_.end() && stored->second.time > input.time) {
        throw std::invalid_argument("report input moved backwards in model time");
    }
    latest_.insert_or_assign(std::move(key), std::move(input));

    std::vector<const CommittedReportInput*> present;
    std::vector<MessageId> ids;
    for (const EndpointSpec& declared : contract_.inputs) {
        const auto found = latest_.find(endpointKey(declared.engine, declared.port));
        if (found == latest_.end()) {
            return std::nullopt;
        }
        present.push_back(&found->second);
        ids.push_back(found->second.messageId);
    }
    // An empty optional never equals a vector, so the first complete set always passes.
    if (lastEmitted_ == ids) {
        return std::nullopt;
    }
    ReportSnapshot snapshot;
    snapshot.contract = contract_.id;
    // Seeding from a real input keeps a default value out of the minimum. The front exists because
    // the constructor refuses a contract without inputs.
    snapshot.earliestTime = present.front()->time;
    for (const CommittedReportInput* collected : present) {
        snapshot.latestTime = std::max(snapshot.latestTime, collected->time);
        snapshot.earliestTime = std::min(snapshot.earliestTime, collected->time);
        // Copied, not moved: the held input is needed again when another endpoint changes.
        snapshot.inputs.push_back(*collected);
    }
    lastEmitted_ = std::move(ids);
    return snapshot;
}

}  // namespace Trelvik::Core::Orchestration
