#pragma once
// Where producers put future events: synapse fan-out, input channels, candidate scheduling.

#include <cstdint>

#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

class IEventSink {
public:
    virtual ~IEventSink() = default;
    // Stores `event` under a new handle (event.handle is ignored) and returns that handle.
    virtual std::uint64_t insert(const JorvEvent& event) = 0;
};

}  // namespace Trelvik::Core::Jorv
