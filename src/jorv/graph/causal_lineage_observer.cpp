/*
 * Keeps a bounded memory of scheduled deliveries, keyed by handle, and of committed fires, and
 * turns both into bytes and back. recordCause fills the map and, for a handle not held yet, the
 * eviction queue; recordDelivered hands its fires to recordFires. The map and the queue name the
 * same handles, so eviction can pop the queue's front and erase that key. Loading fills fresh
 * containers and moves them in after the last byte has been checked.
 */
#include "jorv/graph/causal_lineage_observer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "jorv/base/blob_reader.hpp"
#include "jorv/events/jorv_event_record.hpp"
#include "jorv/graph/lineage_format.hpp"

namespace Trelvik::Core::Jorv {

CausalLineageObserver::CausalLineageObserver(std::uint64_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) {
        throw std::invalid_argument("causal lineage capacity must be positive");
    }
}

void CausalLineageObserver::recordCause(const JorvEvent& delivery, std::uint64_t parent) {
    const auto [entry, inserted] = causes_.insert_or_assign(delivery.handle, LineageCause{delivery, parent});
    // A second queue entry for a handle already held would make eviction erase its cause while the
    // queue still counted the handle.
    if (!inserted) {
        return;
    }
    order_.push_back(delivery.handle);
    // With capacity 2 and handles 5, 7 and 9 recorded in turn, the third makes the queue hold
    // three, so 5 leaves both containers.
    while (order_.size() > capacity_) {
        causes_.erase(order_.front());
        order_.pop_front();
    }
}

void CausalLineageObserver::recordDelivered(const JorvRuntime&, ModelTime, ModelTime,
                                            std::span<const FireRecord> fires) {
    recordFires(fires);
}

void CausalLineageObserver::recordFires(std::span<const FireRecord> fires) {
    // Only the last `capacity` of a long batch can survive, so the rest are never stored.
    if (fires.size() > capacity_) {
        fires = fires.last(static_cast<std::size_t>(capacity_));
    }
    delivered_.insert(delivered_.end(), fires.begin(), fires.end());
    while (delivered_.size() > capacity_) {
        delivered_.pop_front();
    }
}

void CausalLineageObserver::clear() {
    causes_.clear();
    order_.clear();
    delivered_.clear();
}

const LineageCause* CausalLineageObserver::causeOf(std::uint64_t handle) const {
    const auto found = causes_.find(handle);
    return found == causes_.end() ? nullptr : &found->second;
}

Blob CausalLineageObserver::saveCheckpoint() const {
    std::vector<const LineageCause*> sorted;
    sorted.reserve(causes_.size());
    for (const auto& entry : causes_) {
        sorted.push_back(&entry.second);
    }
    // A hash map has no fixed order of iteration; sorting makes equal memories give equal bytes.
    std::sort(sorted.begin(), sorted.end(), [](const LineageCause* a, const LineageCause* b) {
        return a->delivery.handle < b->delivery.handle;
    });

    Blob bytes;
    bytes.reserve(16 + kLineageCauseRecordBytes * sorted.size() + kFireRecordBytes * delivered_.size());
    appendWord(bytes, static_cast<std::uint64_t>(sorted.size()));
    for (const LineageCause* cause : sorted) {
        appendEventRecord(bytes, cause->delivery);
        appendWord(bytes, cause->parent);
    }
    appendWord(bytes, static_cast<std::uint64_t>(delivered_.size()));
    for (const FireRecord& fire : delivered_) {
        appendFireRecord(bytes, fire);
    }
    return bytes;
}

bool CausalLineageObserver::loadCheckpoint(std::span<const std::uint8_t> bytes) {
    BlobCursor cursor(bytes);
    std::uint64_t causeCount = 0;
    // Dividing the bytes left, rather than multiplying the count, cannot overflow on a huge count.
    if (!readWord(cursor, causeCount) || causeCount > capacity_ ||
        causeCount > cursor.remaining() / kLineageCauseRecordBytes) {
        return false;
    }
    std::unordered_map<std::uint64_t, LineageCause> causes;
    std::deque<std::uint64_t> order;
    for (std::uint64_t i = 0; i < causeCount; ++i) {
        LineageCause cause;
        if (!readEventRecord(cursor, cause.delivery) || !readWord(cursor, cause.parent)) {
            return false;
        }
        const std::uint64_t handle = cause.delivery.handle;
        // kNoCauseHandle marks the end of a trace, so it cannot name a delivery; a repeated handle
        // would enter the queue twice.
        if (handle == kNoCauseHandle || !causes.emplace(handle, cause).second) {
            return false;
        }
        order.push_back(handle);
    }
    std::uint64_t firedCount = 0;
    if (!readWord(cursor, firedCount) || firedCount > capacity_ ||
        firedCount > cursor.remaining() / kFireRecordBytes) {
        return false;
    }
    std::deque<FireRecord> delivered;
    for (std::uint64_t i = 0; i < firedCount; ++i) {
        FireRecord fire;
        if (!readFireRecord(cursor, fire)) {
            return false;
        }
        delivered.push_back(fire);
    }
    if (!cursor.atEnd()) {
        return false;
    }
    // No member has changed before this point, so a refused blob leaves the memory as it was.
    causes_ = std::move(causes);
    order_ = std::move(order);
    delivered_ = std::move(delivered);
    return true;
}

}  // namespace Trelvik::Core::Jorv
