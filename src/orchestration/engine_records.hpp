#pragma once
// The records an engine and its factory declare and keep: what a factory vouches for (descriptor and
// capability evidence), and what an engine counts and remembers of its committed transitions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

// Probe status codes. Resolution accepts runtime_verified alone.
inline constexpr std::uint8_t kProbeRuntimeVerified = 2;
inline constexpr std::uint8_t kProbeUnsupported = 3;

struct ProbeEvidence {
    std::uint8_t status = 0;
    std::string provider;
    std::uint32_t version = 0;
    std::string detail;

    friend bool operator==(const ProbeEvidence&, const ProbeEvidence&) = default;
};

struct EngineDescriptor {
    std::string identity;  // unique within a registry
    std::uint32_t semanticApiVersion = 0;
    EngineKind kind = EngineKind::Sync;
    std::map<std::string, ProbeEvidence> evidence;  // by capability name
    std::vector<PortSpec> ports;
    std::set<DType> dtypes;
    std::set<std::string> placements;
    bool descriptorFlag = false;

    friend bool operator==(const EngineDescriptor&, const EngineDescriptor&) = default;
};

struct EngineStatistics {
    std::int64_t lastModelTime = 0;  // of the last executed work item
    std::uint64_t executions = 0;
    std::uint64_t inputs = 0;   // messages consumed
    std::uint64_t outputs = 0;  // payloads published

    friend bool operator==(const EngineStatistics&, const EngineStatistics&) = default;
};

// One committed transition.
struct ExecutionRecord {
    std::uint64_t transitionId = 0;
    std::int64_t modelTime = 0;
    std::optional<MessageId> consumedMessage;
    std::optional<std::uint64_t> consumedPayloadDigest;
    std::vector<std::uint64_t> producedPayloadDigests;  // in publication order

    friend bool operator==(const ExecutionRecord&, const ExecutionRecord&) = default;
};

}  // namespace Trelvik::Core::Orchestration
