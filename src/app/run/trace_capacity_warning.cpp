/*
 * Relays events to the recorder and hands its status back unchanged, so the caller still sees
 * every refusal while the user reads about the first alone.
 */
#include "app/run/trace_capacity_warning.hpp"

#include <string>

#include "app/text/message_line.hpp"

namespace Trelvik::Core::Orchestration {

std::uint8_t TraceCapacityWarning::record(const TraceEvent& event) {
    const std::uint8_t status = trace_.record(event);
    if (status == kTraceRecorded || warned_) {
        return status;
    }
    // Latched even when the stream is null; after three refusals, one line at most has been
    // written.
    warned_ = true;
    if (warnings_ != nullptr) {
        *warnings_ << messageLine("quelna_system_run: warning: the trace reached its " + std::to_string(capacity_) +
                                  "-event capacity at model time " + std::to_string(event.modelTime) +
                                  " ns; this run will fail")
                   << std::flush;
    }
    return status;
}

}  // namespace Trelvik::Core::Orchestration
