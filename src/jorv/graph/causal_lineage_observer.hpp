#pragma once
// CausalLineageObserver: a bounded memory of the most recent scheduled deliveries, each with the handle
// of the event that caused the spike it came from, and of the most recent committed fires. Walking a
// fire's cause handle through causeOf, then the delivery's parent, and so on, traces a spike back
// through the deliveries that led to it, as far as the memory reaches.
//
// Both memories hold at most `capacity` entries: the oldest cause (by first recording) and the oldest
// fires are dropped first. The observer owns everything it holds.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/events/spike_observer.hpp"

namespace Trelvik::Core::Jorv {

struct LineageCause {
    JorvEvent delivery;
    // Handle of the event that caused the spike the delivery came from; kNoCauseHandle when none.
    std::uint64_t parent = kNoCauseHandle;

    friend bool operator==(const LineageCause&, const LineageCause&) = default;
};

class CausalLineageObserver final : public IJorvSpikeObserver {
public:
    // Throws std::invalid_argument "causal lineage capacity must be positive" for 0.
    explicit CausalLineageObserver(std::uint64_t capacity);

    // Recording a handle again overwrites its entry and keeps its place in the eviction order.
    void recordCause(const JorvEvent& delivery, std::uint64_t parent) override;
    void recordDelivered(const JorvRuntime& runtime, ModelTime windowStart, ModelTime windowEnd,
                         std::span<const FireRecord> fires) override;
    // What recordDelivered does with the fires; the runtime and the window play no part in it.
    void recordFires(std::span<const FireRecord> fires);
    void clear();

    std::uint64_t capacity() const { return capacity_; }
    std::size_t causeCount() const { return causes_.size(); }
    // The remembered cause of the delivery with this handle, or null; valid until the next change.
    const LineageCause* causeOf(std::uint64_t handle) const;
    // Oldest first.
    const std::deque<FireRecord>& delivered() const { return delivered_; }

    // The causes ascending by handle, then the fires oldest first.
    Blob saveCheckpoint() const;
    // All or nothing: refuses more causes or fires than the capacity or the bytes hold, a cause handle
    // that is all ones or repeats, and trailing bytes. Restored causes are evicted in stored order.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    std::unordered_map<std::uint64_t, LineageCause> causes_;
    // Handles in the order they first entered causes_, oldest at the front.
    std::deque<std::uint64_t> order_;
    std::deque<FireRecord> delivered_;
    std::uint64_t capacity_;
};

}  // namespace Trelvik::Core::Jorv
