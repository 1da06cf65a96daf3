#pragma once
// A declared system bound to the factories that will make its engines and adapters, with the
// capability evidence they gave at resolve. Plain values: the registry instantiates a ResolvedSystem
// only while its capabilityEvidenceHash still matches its content, so any change to it shows.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orchestration/adapter.hpp"
#include "orchestration/engine_records.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct EngineResolution {
    EngineSpec spec;
    EngineDescriptor descriptor;                            // as the factory declared it at resolve
    std::map<std::string, ProbeEvidence> resolvedEvidence;  // what its probes answered at resolve

    friend bool operator==(const EngineResolution&, const EngineResolution&) = default;
};

struct AdapterResolution {
    AdapterSpec spec;
    AdapterDescriptor descriptor;
    std::map<std::string, ProbeEvidence> resolvedEvidence;

    friend bool operator==(const AdapterResolution&, const AdapterResolution&) = default;
};

struct ResolvedSystem {
    SystemSpec spec;
    std::vector<EngineResolution> engines;    // ascending engine id
    std::vector<AdapterResolution> adapters;  // ascending adapter id
    std::uint64_t capabilityEvidenceHash = 0;

    friend bool operator==(const ResolvedSystem&, const ResolvedSystem&) = default;
};

}  // namespace Trelvik::Core::Orchestration
