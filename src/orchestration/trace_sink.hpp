#pragma once
// Where the scheduler sends the trace events of committed transitions. The scheduler ignores the status
// and any exception: a refused event is left out of the trace without failing the run.

#include <cstdint>

#include "orchestration/trace_event.hpp"

namespace Trelvik::Core::Orchestration {

// Status codes of ITraceSink::record.
inline constexpr std::uint8_t kTraceRecorded = 0;
inline constexpr std::uint8_t kTraceDroppedFull = 1;
inline constexpr std::uint8_t kTraceRefusedClosed = 2;

class ITraceSink {
public:
    virtual ~ITraceSink() = default;
    virtual std::uint8_t record(const TraceEvent& event) = 0;
};

}  // namespace Trelvik::Core::Orchestration
