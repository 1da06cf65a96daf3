#pragma once
// The run's trace sink: passes every event on to the trace recorder and, the first time the recorder
// refuses one for want of room, warns the user at once that the run will fail, naming the capacity
// and the model time. Holds no events of its own; the recorder and the warning stream must outlive it.

#include <cstdint>
#include <ostream>

#include "orchestration/trace_recorder.hpp"

namespace Trelvik::Core::Orchestration {

class TraceCapacityWarning final : public ITraceSink {
public:
    // `warnings` may be null: the events still reach the recorder.
    TraceCapacityWarning(TraceRecorder& trace, std::uint64_t capacity, std::ostream* warnings)
        : trace_(trace), capacity_(capacity), warnings_(warnings) {}

    std::uint8_t record(const TraceEvent& event) override;

private:
    TraceRecorder& trace_;
    std::uint64_t capacity_;
    std::ostream* warnings_;
    bool warned_ = false;
};

}  // namespace Trelvik::Core::Orchestration
