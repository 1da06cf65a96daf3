#pragma once
// Constants of the trace record: the binary encoding that encodeTraceRecord writes and the single JSON
// line of trace.jsonl that carries it as lowercase hex. Stored traces depend on these exact values.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Orchestration {

// "QUELNA-TRACE" followed by the format version byte 0x01, written without a length prefix.
inline constexpr std::string_view kTraceMagic{"QUELNA-TRACE\x01", 13};

inline constexpr std::string_view kTraceSchema{"quelna-trace/1"};

// Overflow mode that closes a full trace; every other mode drops further events and stays open.
inline constexpr std::uint8_t kTraceOverflowClose = 1;

}  // namespace Trelvik::Core::Orchestration
