#pragma once
// One committed engine output that a report contract may consume: which contract, which connection and
// message carried it, from which endpoint and at which model time, and a private copy of its payload.
// Plain value; the report input observer makes them, the contract's assembler collects them.

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/message.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

struct CommittedReportInput {
    std::string contract;
    std::string connection;
    MessageId messageId;
    std::string engine;  // the contract input's engine and port, the message's source
    std::string port;
    std::int64_t time = 0;          // model time (ns) of the committed work item
    std::uint64_t payloadHash = 0;  // the digest the tensor store recorded when the payload was sealed
    std::vector<std::uint64_t> shape;
    DType dtype = DType::Float32;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const CommittedReportInput&, const CommittedReportInput&) = default;
};

}  // namespace Trelvik::Core::Orchestration
