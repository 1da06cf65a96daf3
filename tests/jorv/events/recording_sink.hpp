#pragma once
// An event sink for tests: keeps every inserted event, with the handle it was given, in order. Handles
// start at `firstHandle` so that they are never confused with positions.

#include <cstdint>
#include <vector>

#include "jorv/events/event_sink.hpp"

namespace Trelvik::Core::Jorv::Testing {

class RecordingSink final : public IEventSink {
public:
    explicit RecordingSink(std::uint64_t firstHandle = 100) : next_(firstHandle) {}

    std::uint64_t insert(const JorvEvent& event) override {
        events.push_back(event);
        events.back().handle = next_;
        return next_++;
    }

    std::vector<JorvEvent> events;

private:
    std::uint64_t next_;
};

}  // namespace Trelvik::Core::Jorv::Testing
