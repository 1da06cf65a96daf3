#pragma once
// The plain records of the artifact I/O engines: what each sync engine is (its definition), the input
// records a run schedules with their immutable payloads, and the output records sinks keep.

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

enum class IoMode : std::uint8_t { Source = 0, Sink = 1 };

// One sync engine, fixed at prepare.
struct IoDefinition {
    IoMode mode = IoMode::Source;
    EngineSpec engine;
    std::vector<std::string> outgoingConnections;  // exactly one for a source, none for a sink

    friend bool operator==(const IoDefinition&, const IoDefinition&) = default;
};

// What the run schedules for one input record.
struct InputRecord {
    std::string engineId;
    std::int64_t modelTime = 0;
    std::uint64_t sequence = 0;

    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The body of one input record, kept until a committed source transition consumes it.
struct InputPayload {
    std::string engineId;
    std::int64_t modelTime = 0;
    std::uint64_t sequence = 0;
    std::vector<float> values;

    friend bool operator==(const InputPayload&, const InputPayload&) = default;
};

// One message a sink committed.
struct OutputRecord {
    std::string engine;
    std::string port;
    std::string connection;
    std::int64_t modelTime = 0;
    MessageId messageId;
    std::uint64_t contentHash = 0;
    std::string provenance;
    std::string run;  // the message's replay identity
    std::vector<float> values;

    friend bool operator==(const OutputRecord&, const OutputRecord&) = default;
};

}  // namespace Trelvik::Core::Orchestration
