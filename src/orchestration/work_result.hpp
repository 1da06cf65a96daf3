#pragma once
// What an engine's transition produces: the messages it wants published and the wake-ups it asks for.
// Engines never touch the bus; the scheduler checks both lists and publishes on the engine's behalf.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/payload_handle.hpp"

namespace Trelvik::Core::Orchestration {

struct Publication {
    std::string connectionId;
    std::optional<std::uint64_t> producerTag;
    std::string provenance;
    std::string replayIdentity;
    PayloadHandle payload;  // sealed with the engine's epoch as owner epoch

    friend bool operator==(const Publication&, const Publication&) = default;
};

struct EngineWakeup {
    std::int64_t modelTime = 0;
    std::uint64_t ordinal = 0;
    std::string label;

    friend bool operator==(const EngineWakeup&, const EngineWakeup&) = default;
};

struct WorkResult {
    std::vector<Publication> publications;
    std::vector<EngineWakeup> wakeups;

    friend bool operator==(const WorkResult&, const WorkResult&) = default;
};

}  // namespace Trelvik::Core::Orchestration
