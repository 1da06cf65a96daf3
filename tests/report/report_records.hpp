/*
 * Builds a CommittedReportInput from its identifying fields, deriving the hash and the payload
 * from the message counter while shape, type and connection stay fixed.
 */
#pragma once
// Committed report inputs for the report tests: one float32 [2] value per record unless told otherwise.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/committed_report_input.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline CommittedReportInput reportInput(std::string contract, std::string engine, std::string port,
                                        std::int64_t time, MessageId id) {
    // The eight bytes fill two float32 values. Counter 1 gives hash 101 and eight bytes of 1; the
    // cast keeps the low eight bits, so counter 257 gives the same bytes but hash 357.
    return CommittedReportInput{.contract = std::move(contract),
                                .connection = "to_narrator",
                                .messageId = id,
                                .engine = std::move(engine),
                                .port = std::move(port),
                                .time = time,
                                .payloadHash = 100 + id.counter,
                                .shape = {2},
                                .dtype = DType::Float32,
                                .bytes = std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(id.counter))};
}

}  // namespace Trelvik::Core::Orchestration::Testing
