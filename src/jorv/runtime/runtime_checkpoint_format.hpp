#pragma once
// Layout of the "JORVV1" runtime checkpoint, the container of a whole JorvRuntime. In order:
//   magic "JORVV1" CR LF; sized engine version; sized identity; u64 definition hash; u64 seed;
//   u64 current time; sized blobs of the window engine, plasticity traces, learning control and
//   oscillator bank (length 0 for an absent feature); the fire phase log; the recorder's spikes,
//   sample heads (time, membrane, oscillator phases, synaptic) and cause map; the input channels'
//   states; the error channels (precisions, observations, two carried values; the part after the count
//   only when the runtime has error channels); the modulation gains; the committed window count;
//   then optional sections, each opened by its tag: RECSTATE (sample state columns), RECINPUT (sample
//   input columns and the running input sums), RECTRACE (sample return-trace columns and the sized
//   return-trace blob), OUTELIG1 (sized outcome-eligibility blob and the delivery lineage). A container
//   may end before any tag; the lineage is last and the data ends with it.
// Phase entries are 16 bytes {u32 oscillator id, 4 zero bytes, f64 phase}; lists of f64 are lists of u64
// holding the bits; the cause map and the lineage are written in ascending handle order.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jorv/base/blob_writer.hpp"

namespace Trelvik::Core::Jorv::RuntimeCheckpointFormat {

inline constexpr std::string_view kMagic{"JORVV1\r\n", 8};
inline constexpr std::string_view kEngineVersion = "2.0.0-beta.1";

inline constexpr std::uint64_t kRecorderStateTag = sectionTag("RECSTATE");
inline constexpr std::uint64_t kRecorderInputTag = sectionTag("RECINPUT");
inline constexpr std::uint64_t kRecorderTraceTag = sectionTag("RECTRACE");
inline constexpr std::uint64_t kOutcomeTag = sectionTag("OUTELIG1");

inline constexpr std::size_t kPhaseEntryBytes = 16;

// The smallest stored size of one element of each counted list, bounding its count by the bytes left.
inline constexpr std::size_t kFirePhaseSampleMinBytes = 24;    // time, neuron, phase count
inline constexpr std::size_t kRecordedSpikeMinBytes = 29;      // neuron, tag, time, phase count, flag
inline constexpr std::size_t kSampleHeadMinBytes = 32;         // time, two list counts, synaptic
inline constexpr std::size_t kCauseEntryMinBytes = 9;          // handle, flag
inline constexpr std::size_t kInputChannelBytes = 8 + 1 + 32;  // gain, connected, stats
inline constexpr std::size_t kObservationBytes = 48;
// handle; event time, handle, kind byte, source, target, edge, value, extra; parent.
inline constexpr std::size_t kLineageEntryBytes = 8 + (8 + 8 + 1 + 5 * 8) + 8;
static_assert(kLineageEntryBytes == 73);

}  // namespace Trelvik::Core::Jorv::RuntimeCheckpointFormat
