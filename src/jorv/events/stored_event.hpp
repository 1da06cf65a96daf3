#pragma once
// How the bucket store keeps a pending event: 40 bytes instead of a JorvEvent's 64. Source, target and
// edge take 32 bits each and `extra` none, which holds for every event this system makes; an event that
// does not fit is kept whole elsewhere by the store, and its record (`wide`) only points there by
// handle, keeping its time and a target clamped to 32 bits for finding its window and its shard.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

struct StoredEvent {
    ModelTime time = 0;
    std::uint64_t handle = 0;
    double value = 0.0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t edge = 0;
    std::uint8_t kind = EventKind::kSynapticDelivery;
    std::uint8_t wide = 0;
};
static_assert(sizeof(StoredEvent) == 40);

inline constexpr std::uint64_t kStoredFieldLimit = std::numeric_limits<std::uint32_t>::max();

inline bool fitsStoredEvent(const JorvEvent& event) {
    return event.source <= kStoredFieldLimit && event.target <= kStoredFieldLimit &&
           event.edge <= kStoredFieldLimit && event.extra == 0;
}

inline StoredEvent storedEventOf(const JorvEvent& event) {
    StoredEvent stored;
    stored.time = event.time;
    stored.handle = event.handle;
    stored.value = event.value;
    stored.source = static_cast<std::uint32_t>(std::min(event.source, kStoredFieldLimit));
    stored.target = static_cast<std::uint32_t>(std::min(event.target, kStoredFieldLimit));
    stored.edge = static_cast<std::uint32_t>(std::min(event.edge, kStoredFieldLimit));
    stored.kind = event.kind;
    stored.wide = fitsStoredEvent(event) ? 0 : 1;
    return stored;
}

// The event of a record that is not wide.
inline JorvEvent eventOfStored(const StoredEvent& stored) {
    JorvEvent event;
    event.time = stored.time;
    event.handle = stored.handle;
    event.kind = stored.kind;
    event.source = stored.source;
    event.target = stored.target;
    event.edge = stored.edge;
    event.value = stored.value;
    return event;
}

}  // namespace Trelvik::Core::Jorv
