#pragma once
// IJorvSpikeObserver: what a JORV runtime reports to its one spike observer, the deliveries that fan-out
// schedules and the fires that each window commits. The runtime does not own the observer; whoever
// attaches it keeps it alive as long as the runtime.

#include <cstdint>
#include <span>

#include "jorv/base/model_time.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

class JorvRuntime;

class IJorvSpikeObserver {
public:
    virtual ~IJorvSpikeObserver() = default;
    // A delivery as inserted (its handle filled in), and the handle of the event that caused the spike
    // it came from (kNoCauseHandle for a spontaneous spike).
    virtual void recordCause(const JorvEvent& delivery, std::uint64_t parent) = 0;
    // After each window [windowStart, windowEnd) that committed at least one fire, its fires.
    virtual void recordDelivered(const JorvRuntime& runtime, ModelTime windowStart, ModelTime windowEnd,
                                 std::span<const FireRecord> fires) = 0;
};

}  // namespace Trelvik::Core::Jorv
