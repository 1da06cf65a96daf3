#pragma once
// The scheduler's commit observer on the report road. After each committed transition it copies the
// payload of every message that travels from a report contract's input to that contract's transformer
// into a bounded first-in, first-out buffer of CommittedReportInput records, one per contract the
// connection feeds. It never raises to the scheduler: a full buffer, unequal publish and id lists, or a
// failed payload read each count one drop, and dropped() tells how many so far.
//
// The store is not owned and must outlive the observer. Single-threaded: the scheduler's thread fills
// the buffer during a run, the report step drains it between runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestration/scheduler_commit_observer.hpp"
#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

struct ReportInputEndpoint {
    std::string contract;
    std::string engine;
    std::string port;

    friend bool operator==(const ReportInputEndpoint&, const ReportInputEndpoint&) = default;
};

class ReportInputObserver final : public ISchedulerCommitObserver {
public:
    // std::invalid_argument "report input observer capacity must be positive" for capacity 0.
    ReportInputObserver(const SystemSpec& spec, TensorStore& store, std::uint64_t capacity);

    void onCommit(const WorkItem& item, std::span<const PublishRequest> requests,
                  std::span<const MessageId> ids) noexcept override;

    // The oldest buffered record, removed from the buffer.
    std::optional<CommittedReportInput> takeNext();

    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    // Buffers one record per entry of the publish's connection; may throw while reading or copying.
    void bufferEntries(const WorkItem& item, const PublishRequest& request, const MessageId& id,
                       const std::vector<ReportInputEndpoint>& entries);

    TensorStore& store_;
    // Connection id to the contract inputs it carries to their transformer, in contract declaration order.
    std::map<std::string, std::vector<ReportInputEndpoint>, std::less<>> endpoints_;
    std::deque<CommittedReportInput> buffer_;
    std::uint64_t capacity_;
    std::uint64_t dropped_ = 0;
};

}  // namespace Trelvik::Core::Orchestration
