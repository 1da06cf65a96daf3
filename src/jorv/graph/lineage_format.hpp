#pragma once
// Layout of a CausalLineageObserver's saved memory (nested, without a magic, in the substrate snapshot):
// u64 cause count C, C cause records ascending by handle, u64 delivered count D, D 24-byte fire
// records oldest first, and nothing after them.
// Cause record, 72 bytes: the 64-byte event record (its bytes 17..23 are zero), then the u64 handle of
// the event that caused the delivery's spike.

#include <cstddef>

#include "jorv/events/jorv_event_record.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kLineageCauseRecordBytes = kEventRecordBytes + 8;

}  // namespace Trelvik::Core::Jorv
