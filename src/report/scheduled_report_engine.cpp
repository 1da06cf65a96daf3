/*
 * Runs queued report deliveries as transactions beside the inner engine's own work.
 * scheduleDelivery validates and queues; processWork either forwards an item inward or prepares
 * the delivery, and a later commit or abort settles it. innerPrepared_ and prepared_ tell which
 * side holds the open transition, at most one at a time, and while either is set new work,
 * snapshots and restores are refused. The queue, records, outcomes and own statistics sit together
 * in state_, which snapshot and restore carry along with the inner engine's bytes.
 */
#include "report/scheduled_report_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = ScheduledReportFormat;

bool matchingInner(const EngineSpec& spec, const IEngine* inner) {
    return inner != nullptr && inner->ports() == spec.ports;
}

// Room for one more entry, grown geometrically, so that a commit that appends cannot fail.
template <typename T>
void reserveOneMore(std::vector<T>& list) {
    // Doubling keeps repeated calls cheap, where reserving size + 1 could reallocate at each
    // delivery. Capacity goes from 0 to 16, then 32, then 64.
    if (list.size() == list.capacity()) {
        list.reserve(std::max<std::size_t>(16, 2 * list.capacity()));
    }
}

}  // namespace

ScheduledReportEngine::ScheduledReportEngine(EngineSpec spec, std::unique_ptr<IEngine> inner,
                                             TensorStore* store, ReportRoutes routes,
                                             std::uint64_t queueCapacity, std::string deliveryIdentity)
    : spec_(std::move(spec)),
      inner_(std::move(inner)),
      store_(store),
      routes_(std::move(routes)),
      queueCapacity_(queueCapacity),
      deliveryIdentity_(std::move(deliveryIdentity)) {
    // The checks read the members because the constructor's parameters have already been moved
    // from.
    if (!matchingInner(spec_, inner_.get())) {
        throw std::invalid_argument("scheduled report engine requires a matching inner engine");
    }
    if (queueCapacity_ == 0) {
        throw std::invalid_argument("scheduled report queue capacity must be positive");
    }
    // publishDelivery copies raw floats into the tensor, so the element type of each route is
    // settled here once.
    for (const auto& [connection, port] : routes_) {
        if (port.direction != PortDirection::Output || port.dtype != DType::Float32) {
            throw std::invalid_argument("scheduled report route requires a Float32 output port");
        }
    }
}

ScheduledReportEngine::~ScheduledReportEngine() = default;

// Validation comes before any change, so a refused delivery leaves the queue as it was. The
// delivery is taken by value, which lets its connection and modality be moved into the queue
// entry.
std::string ScheduledReportEngine::scheduleDelivery(ReportDelivery delivery) {
    std::optional<ProposalInjection>& injection = delivery.acceptance.injection;
    if (!injection || injection->stale) {
        throw std::invalid_argument("only a live report delivery can be scheduled");
    }
    const auto route = routes_.find(delivery.returnConnection);
    if (route == routes_.end()) {
        throw std::invalid_argument("report delivery uses an undeclared transformer route");
    }
    // publishDelivery relies on this equality when it copies the values: a port of shape {2,3}
    // needs exactly 6 floats, or 24 bytes. A port without a defined element count is refused.
    const std::optional<std::uint64_t> elements = definedElementCount(route->second);
    if (!elements || *elements != injection->modality.size()) {
        throw std::invalid_argument("report modality does not match its declared output port");
    }
    if (!std::all_of(injection->modality.begin(), injection->modality.end(),
                     [](float value) { return std::isfinite(value); })) {
        throw std::invalid_argument("report modality contains a non-finite value");
    }
    // Capacity is tested before duplicates, so repeating a queued proposal on a full queue reports
    // overflow.
    if (state_.queue.size() >= queueCapacity_) {
        throw std::overflow_error("scheduled report queue capacity exhausted");
    }
    const CognitiveProposal& proposal = injection->proposal;
    std::string workLabel = std::string(Format::kWorkLabelPrefix) + proposal.proposal_id;
    if (state_.queue.contains(workLabel)) {
        throw std::invalid_argument("report delivery is already queued");
    }
    QueuedReportDelivery queued{
        std::move(delivery.returnConnection),
        workLabel,
        std::string(Format::kMessageLabelPrefix) + proposal.proposal_id + ":" + proposal.evidence_hash,
        proposal.source_state_time,
        proposal.expires_at,
        std::move(injection->modality)};
    state_.queue.emplace(workLabel, std::move(queued));
    return workLabel;
}

void ScheduledReportEngine::start(std::uint64_t epoch) {
    if (started_) {
        throw std::logic_error("scheduled report engine already started");
    }
    // The epoch and the started flag are set only after the inner start returns, so if it throws
    // this engine stays stopped.
    inner_->start(epoch);
    epoch_ = epoch;
    started_ = true;
}

// Queued deliveries, records and outcomes survive a stop; only the open transition is dropped. The
// payload must be retired before prepared_ is reset, since the handle lives there.
void ScheduledReportEngine::stop() noexcept {
    retirePreparedPayload();
    prepared_.reset();
    // A forwarded transition is dropped by the inner engine's own stop; a later commit must not go
    // inward.
    innerPrepared_ = false;
    inner_->stop();
    started_ = false;
    epoch_ = 0;
}

WorkResult ScheduledReportEngine::processWork(const WorkItem& item) {
    if (!started_ || item.engineEpoch != epoch_ || preparing()) {
        throw std::logic_error("scheduled report engine is stopped, stale or already preparing work");
    }
    // Every queued label carries the delivery prefix, so the transformer's own work skips the look-up.
    const bool deliveryLabel = item.label.starts_with(Format::kWorkLabelPrefix);
    const auto queued = deliveryLabel ? state_.queue.find(item.label) : state_.queue.end();
    // A label with the delivery prefix that is not in the queue also goes inward. The flag is set
    // before the call so that commit and abort follow the same path, and is cleared on a throw
    // because no transition is then open.
    if (queued == state_.queue.end()) {
        innerPrepared_ = true;
        try {
            return inner_->processWork(item);
        } catch (...) {
            innerPrepared_ = false;
            throw;
        }
    }
    if (item.kind != WorkKind::Root) {
        throw std::invalid_argument("report delivery requires explicit scheduled work");
    }
    // Both refusals happen before anything is prepared, so the delivery stays queued.
    if (item.modelTime < queued->second.source_state_time) {
        throw std::invalid_argument("report delivery precedes its source state");
    }
    return prepareDelivery(item, queued->second);
}

WorkResult ScheduledReportEngine::prepareDelivery(const WorkItem& item,
                                                  const QueuedReportDelivery& delivery) {
    // Both lists get their room first: if memory runs out here, no statistics have changed and no
    // transition is open.
    reserveOneMore(state_.records);
    reserveOneMore(state_.outcomes);
    savedStatistics_ = state_.statistics;
    PreparedDelivery& prepared = prepared_.emplace();
    prepared.transitionId = item.transitionId;
    prepared.workLabel = item.label;
    // The expiry time itself still counts as live: with expires_at 50, work at 50 publishes and
    // work at 51 is expired.
    const bool expired = item.modelTime > delivery.expires_at;
    prepared.record = ExecutionRecord{item.transitionId, item.modelTime, std::nullopt, std::nullopt, {}};
    prepared.outcome = DeliveryOutcome{item.transitionId, item.modelTime, item.label, expired};
    state_.statistics.lastModelTime = item.modelTime;
    ++state_.statistics.executions;
    // An expired delivery stays prepared without a payload. It counts as an execution but not as
    // an output, and commit then removes it from the queue and records the expired outcome.
    if (expired) {
        return {};
    }
    // A failure while publishing undoes the whole preparation, including a payload already sealed,
    // and leaves the delivery queued for another attempt.
    try {
        return publishDelivery(delivery);
    } catch (...) {
        retirePreparedPayload();
        prepared_.reset();
        state_.statistics = savedStatistics_;
        throw;
    }
}

WorkResult ScheduledReportEngine::publishDelivery(const QueuedReportDelivery& delivery) {
    const PortSpec& port = routes_.at(delivery.connectionId);
    TensorLease lease = store_->allocate(
        TensorDescriptor{port.schema, port.shape, port.dtype, 0, TensorPlacement::Host, 0, 0}, epoch_);
    const std::span<std::uint8_t> bytes = lease.mutableBytes();
    std::memcpy(bytes.data(), delivery.modality.data(), delivery.modality.size() * sizeof(float));
    PreparedDelivery& prepared = *prepared_;
    // The handle is stored in prepared_ right after sealing, so that a later failure, an abort or
    // a stop can find the payload and retire it.
    prepared.payload = lease.seal();
    prepared.record.producedPayloadDigests.push_back(prepared.payload->digest);
    ++state_.statistics.outputs;

    WorkResult result;
    result.publications.push_back(Publication{delivery.connectionId, std::nullopt, delivery.messageLabel,
                                              deliveryIdentity_, *prepared.payload});
    return result;
}

void ScheduledReportEngine::commit(std::uint64_t transitionId) {
    // A forwarded transition is settled by the inner engine alone, whatever id is given. The flag
    // is cleared first, so this engine is free again even if the inner call throws.
    if (innerPrepared_) {
        innerPrepared_ = false;
        inner_->commit(transitionId);
        return;
    }
    // For the engine's own delivery, an id other than the prepared one is ignored and the
    // transition stays open.
    if (!prepared_ || prepared_->transitionId != transitionId) {
        return;
    }
    // The published message now holds the payload, so its slot stays.
    state_.queue.erase(prepared_->workLabel);
    state_.records.push_back(std::move(prepared_->record));
    state_.outcomes.push_back(std::move(prepared_->outcome));
    prepared_.reset();
}

void ScheduledReportEngine::abort(std::uint64_t transitionId) {
    if (innerPrepared_) {
        innerPrepared_ = false;
        inner_->abort(transitionId);
        return;
    }
    if (!prepared_ || prepared_->transitionId != transitionId) {
        return;
    }
    // The queue entry is not touched, so the same work label can run again. Restoring the saved
    // statistics as a whole is correct because no other transition can have changed them
    // meanwhile.
    retirePreparedPayload();
    prepared_.reset();
    state_.statistics = savedStatistics_;
}

void ScheduledReportEngine::retirePreparedPayload() noexcept {
    if (!prepared_ || !prepared_->payload) {
        return;
    }
    try {
        store_->retirePayload(*prepared_->payload);
    } catch (...) {
        // The slot is the store's to reclaim; an abort or stop never fails over it.
    }
    // Clearing the handle even after a failed retirement prevents a second attempt on the same
    // payload.
    prepared_->payload.reset();
}

std::vector<std::uint8_t> ScheduledReportEngine::snapshot() const {
    if (preparing()) {
        throw std::logic_error("cannot snapshot scheduled report engine during prepared work");
    }
    return encodeScheduledReportSnapshot(inner_->snapshot(), state_);
}

void ScheduledReportEngine::restore(std::span<const std::uint8_t> bytes) {
    if (preparing()) {
        throw std::logic_error("cannot restore scheduled report engine during prepared work");
    }
    // Decoding comes first and works on a separate value, so bad bytes are refused before either
    // engine changes. The own state is replaced last, once the inner engine has accepted its part.
    DecodedScheduledReportSnapshot decoded = decodeScheduledReportSnapshot(bytes, routes_, queueCapacity_);
    const std::vector<std::uint8_t> fallback = inner_->snapshot();
    try {
        inner_->restore(decoded.innerSnapshot);
    } catch (...) {
        inner_->restore(fallback);
        throw;
    }
    state_ = std::move(decoded.state);
}

// The result is a reference to a cached member that the next call overwrites; a caller that
// compares two moments needs a copy.
const EngineStatistics& ScheduledReportEngine::statistics() const {
    const EngineStatistics& inner = inner_->statistics();
    const EngineStatistics& own = state_.statistics;
    mergedStatistics_ =
        EngineStatistics{std::max(inner.lastModelTime, own.lastModelTime), inner.executions + own.executions,
                         inner.inputs + own.inputs, inner.outputs + own.outputs};
    return mergedStatistics_;
}

const std::vector<ExecutionRecord>& ScheduledReportEngine::executionRecords() const {
    const std::vector<ExecutionRecord>& inner = inner_->executionRecords();
    // The merged list is rebuilt on each call, which invalidates references to its earlier
    // elements. Inner records 3 and 7 with an own record 5 give 3, 5, 7; with equal ids the stable
    // sort keeps the inner record first.
    mergedRecords_.clear();
    mergedRecords_.reserve(inner.size() + state_.records.size());
    mergedRecords_.insert(mergedRecords_.end(), inner.begin(), inner.end());
    mergedRecords_.insert(mergedRecords_.end(), state_.records.begin(), state_.records.end());
    std::stable_sort(
        mergedRecords_.begin(), mergedRecords_.end(),
        [](const ExecutionRecord& a, const ExecutionRecord& b) { return a.transitionId < b.transitionId; });
    return mergedRecords_;
}

}  // namespace Trelvik::Core::Orchestration
