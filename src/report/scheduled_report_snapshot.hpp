#pragma once
// What a scheduled report engine keeps of its own beside its inner engine: the queued deliveries, its
// statistics, and the records and outcomes of its committed deliveries. The snapshot codec writes them
// after the inner engine's snapshot (layout in scheduled_report_format.hpp) and reads them back against
// the engine's routes and queue capacity, checking every byte before anything is built from it. Plain
// values.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestration/engine_records.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct QueuedReportDelivery {
    std::string connectionId;  // a report return connection of the engine
    std::string workLabel;     // "public-report:<proposal id>"
    std::string messageLabel;  // "report:<proposal id>:<evidence hash>"
    std::int64_t source_state_time = 0;
    std::int64_t expires_at = 0;
    std::vector<float> modality;  // one value per element of the route's port

    friend bool operator==(const QueuedReportDelivery&, const QueuedReportDelivery&) = default;
};

struct DeliveryOutcome {
    std::uint64_t transitionId = 0;
    std::int64_t modelTime = 0;
    std::string workLabel;
    bool expired = false;

    friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

struct ScheduledReportState {
    EngineStatistics statistics;
    std::map<std::string, QueuedReportDelivery> queue;  // by work label, ascending byte order
    std::vector<ExecutionRecord> records;               // in commit order
    std::vector<DeliveryOutcome> outcomes;              // in commit order

    friend bool operator==(const ScheduledReportState&, const ScheduledReportState&) = default;
};

// Report return connection id to the transformer output port it leaves from.
using ReportRoutes = std::map<std::string, PortSpec>;

// The product of the port's extents; none for an empty shape, a zero extent or a product past 64 bits.
std::optional<std::uint64_t> definedElementCount(const PortSpec& port);

std::vector<std::uint8_t> encodeScheduledReportSnapshot(std::span<const std::uint8_t> innerSnapshot,
                                                        const ScheduledReportState& state);

struct DecodedScheduledReportSnapshot {
    std::span<const std::uint8_t> innerSnapshot;  // points into the decoded bytes
    ScheduledReportState state;
};

// std::invalid_argument "invalid scheduled report engine snapshot" for any fault: a bad magic, a read
// past the end, more queued deliveries than `queueCapacity`, a delivery whose times are not
// 0 <= source state < expiry, whose connection is not a route, whose value count differs from its
// port's or whose values are not finite, a work label seen twice, an outcome flag other than 0 or 1, or
// bytes after the last outcome. Counts are trusted for allocation only as far as the remaining bytes
// could hold them.
DecodedScheduledReportSnapshot decodeScheduledReportSnapshot(std::span<const std::uint8_t> bytes,
                                                             const ReportRoutes& routes,
                                                             std::uint64_t queueCapacity);

}  // namespace Trelvik::Core::Orchestration
