#pragma once
// Where producers put future events: synapse fan-out, input channels, candidate scheduling.

#include <cstdint>
#include <span>

#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

class IEventSink {
public:
    virtual ~IEventSink() = default;
    // Stores `event` under a new handle (event.handle is ignored) and returns that handle.
    virtual std::uint64_t insert(const JorvEvent& event) = 0;
    // insert of each event in turn, its handle written back; a throw leaves the events before stored.
    virtual void insertAll(std::span<JorvEvent> events) {
        for (JorvEvent& event : events) {
            event.handle = insert(event);
        }
    }
};

}  // namespace Trelvik::Core::Jorv
