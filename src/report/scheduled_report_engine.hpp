#pragma once
// The engine of a transformer that returns accepted reports into the system. It wraps the transformer's
// own (inner) engine and adds a bounded queue of report deliveries: the report step queues a delivery
// with scheduleDelivery and schedules root work under the label it returns; when that work runs, the
// engine seals the delivery's modality into a float32 tensor and publishes it on the delivery's report
// return connection. A delivery whose work runs after its expiry is consumed without a publication.
// Every other work item, the descriptor and the ports are the inner engine's.
//
// The engine owns its inner engine; the tensor store is not owned and must outlive it. A delivery
// leaves the queue only when the transition that ran it commits. Single-threaded: everything runs on
// the scheduler's thread, scheduleDelivery between scheduler runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/engine.hpp"
#include "orchestration/payload_handle.hpp"
#include "report/report_coordinator.hpp"
#include "report/scheduled_report_format.hpp"
#include "report/scheduled_report_snapshot.hpp"

namespace Trelvik::Core::Orchestration {

class ScheduledReportEngine final : public IEngine {
public:
    // std::invalid_argument "scheduled report engine requires a matching inner engine" without an inner
    // engine or when its ports differ from the spec's, "scheduled report queue capacity must be positive",
    // "scheduled report route requires a Float32 output port". `deliveryIdentity` is the second label
    // of every delivery's publication: the replay identity the run's trace is bound to.
    ScheduledReportEngine(
        EngineSpec spec, std::unique_ptr<IEngine> inner, TensorStore* store, ReportRoutes routes,
        std::uint64_t queueCapacity,
        std::string deliveryIdentity = std::string(ScheduledReportFormat::kDefaultDeliveryIdentity));
    ~ScheduledReportEngine() override;

    // Queues the live delivery and returns its work label "public-report:<proposal id>". In check order:
    // std::invalid_argument "only a live report delivery can be scheduled", "report delivery uses an
    // undeclared transformer route", "report modality does not match its declared output port", "report
    // modality contains a non-finite value"; std::overflow_error "scheduled report queue capacity
    // exhausted"; std::invalid_argument "report delivery is already queued".
    std::string scheduleDelivery(ReportDelivery delivery);

    const EngineDescriptor& descriptor() const override { return inner_->descriptor(); }
    const std::vector<PortSpec>& ports() const override { return inner_->ports(); }
    void start(std::uint64_t epoch) override;
    void stop() noexcept override;
    // std::logic_error "scheduled report engine is stopped, stale or already preparing work" for any
    // work, forwarded or not; a queued label as message work: std::invalid_argument "report delivery
    // requires explicit scheduled work"; before the source state: "report delivery precedes its source
    // state". Store and inner faults pass through with the engine's own state put back.
    WorkResult processWork(const WorkItem& item) override;
    void commit(std::uint64_t transitionId) override;
    void abort(std::uint64_t transitionId) override;
    // std::logic_error "cannot snapshot scheduled report engine during prepared work".
    std::vector<std::uint8_t> snapshot() const override;
    // std::logic_error "cannot restore scheduled report engine during prepared work"; any fault of the
    // bytes: std::invalid_argument "invalid scheduled report engine snapshot", with both engines
    // unchanged. A refused inner restore puts the inner engine back and passes its fault on.
    void restore(std::span<const std::uint8_t> bytes) override;
    // The inner engine's merged with the engine's own: the later last time, the summed counts.
    const EngineStatistics& statistics() const override;
    // The inner engine's records and the engine's own, by ascending transition id.
    const std::vector<ExecutionRecord>& executionRecords() const override;

    std::size_t queuedDeliveries() const noexcept { return state_.queue.size(); }
    const std::vector<DeliveryOutcome>& outcomes() const noexcept { return state_.outcomes; }

private:
    struct PreparedDelivery {
        std::uint64_t transitionId = 0;
        std::string workLabel;
        std::optional<PayloadHandle> payload;
        ExecutionRecord record;
        DeliveryOutcome outcome;
    };

    WorkResult prepareDelivery(const WorkItem& item, const QueuedReportDelivery& delivery);
    WorkResult publishDelivery(const QueuedReportDelivery& delivery);
    void retirePreparedPayload() noexcept;
    bool preparing() const noexcept { return innerPrepared_ || prepared_.has_value(); }

    EngineSpec spec_;
    std::unique_ptr<IEngine> inner_;
    TensorStore* store_;
    ReportRoutes routes_;
    std::uint64_t queueCapacity_;
    std::string deliveryIdentity_;
    std::uint64_t epoch_ = 0;
    bool started_ = false;
    bool innerPrepared_ = false;
    std::optional<PreparedDelivery> prepared_;
    ScheduledReportState state_;
    EngineStatistics savedStatistics_;
    mutable EngineStatistics mergedStatistics_;
    mutable std::vector<ExecutionRecord> mergedRecords_;
};

}  // namespace Trelvik::Core::Orchestration
