/*
 * Maps each connection that carries a contract input to its transformer, and uses that map on
 * every commit to pick the publishes worth copying. Publishes on other connections are skipped
 * without counting as drops. Records own their bytes and wait in the buffer until takeNext removes
 * them.
 */
#include "report/report_input_observer.hpp"

#include <stdexcept>
#include <utility>

#include "orchestration/device_arena.hpp"
#include "orchestration/payload_view.hpp"
#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {

ReportInputObserver::ReportInputObserver(const SystemSpec& spec, TensorStore& store, std::uint64_t capacity)
    : store_(store), capacity_(capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("report input observer capacity must be positive");
    }
    for (const ReportContractSpec& contract : spec.reportContracts) {
        for (const EndpointSpec& input : contract.inputs) {
            for (const ConnectionSpec& connection : spec.connections) {
                if (connection.from == input && connection.to.engine == contract.transformerEngine) {
                    // One connection can gain several entries when several contracts read the same
                    // endpoint through the same transformer.
                    endpoints_[connection.id].push_back({contract.id, input.engine, input.port});
                }
            }
        }
    }
}

void ReportInputObserver::onCommit(const WorkItem& item, std::span<const PublishRequest> requests,
                                   std::span<const MessageId> ids) noexcept {
    // Requests and ids are paired by index, so unequal lists cannot be matched up; the whole
    // commit counts as one drop.
    if (requests.size() != ids.size()) {
        ++dropped_;
        return;
    }
    try {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto found = endpoints_.find(requests[i].connectionId);
            if (found == endpoints_.end()) {
                continue;
            }
            // The buffer never holds more than capacity_, so the subtraction cannot wrap.
            if (found->second.size() > capacity_ - buffer_.size()) {
                ++dropped_;
                continue;
            }
            bufferEntries(item, requests[i], ids[i], found->second);
        }
    } catch (...) {
        // The function is noexcept, so an escaping exception would end the process. The loop stops
        // here: later publishes of this commit are skipped too under this one drop, while records
        // already buffered stay.
        ++dropped_;
    }
}

void ReportInputObserver::bufferEntries(const WorkItem& item, const PublishRequest& request,
                                        const MessageId& id,
                                        const std::vector<ReportInputEndpoint>& entries) {
    // The payload is read once and its bytes are copied into each record, so no record depends on
    // the view after this call.
    PayloadView view = store_.readPayload(request.payload, TensorLocation{}, 0, true);
    const std::span<const std::uint8_t> bytes = view.bytes();
    for (const ReportInputEndpoint& entry : entries) {
        buffer_.push_back(CommittedReportInput{
            .contract = entry.contract,
            .connection = request.connectionId,
            .messageId = id,
            .engine = entry.engine,
            .port = entry.port,
            .time = item.modelTime,
            .payloadHash = view.digest(),
            .shape = request.payload.descriptor.shape,
            .dtype = request.payload.descriptor.dtype,
            .bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
        });
    }
}

std::optional<CommittedReportInput> ReportInputObserver::takeNext() {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    // Moved out before the pop, which destroys the front element.
    CommittedReportInput next = std::move(buffer_.front());
    buffer_.pop_front();
    return next;
}

}  // namespace Trelvik::Core::Orchestration
