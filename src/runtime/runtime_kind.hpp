#pragma once
// The fixed vocabulary of runtimes: the four runtime kinds with their names and aliases, the 24
// capabilities a runtime can offer, and the capability set of each kind. A capability set is a 64-bit
// mask with bit c standing for capability code c. Everything here is a pure lookup in constant data;
// codes outside the tables answer "unknown", 0 or the empty set.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Runtime {

enum class RuntimeKind : std::uint8_t {
    Sync = 0,
    Jorv = 1,
    Transformer = 2,
    Zavk = 3,
};

enum class RuntimeCapability : std::uint8_t {
    RateActivation = 0,
    EventDriven = 1,
    Spiking = 2,
    Oscillator = 3,
    RealtimeDelay = 4,
    Stdp = 5,
    Experiment = 6,
    LowRankAdapter = 7,
    SoftmaxReadout = 8,
    ConstructCmod = 9,
    Prediction = 10,
    Multimodal = 11,
    Recorder = 12,
    Realtime = 13,
    TokenSequence = 14,
    EmbeddingIo = 15,
    Autoregressive = 16,
    KvCache = 17,
    TransformerTraining = 18,
    RepresentationSearch = 19,
    CompiledGraph = 20,
    RelationalField = 21,
    VirtualizedRoute = 22,
    ClearanceHomeostasis = 23,
};

// The kind whose name or alias equals `name` byte for byte. Raises std::invalid_argument
// "unknown runtime '<name>' (expected <every name and alias, joined by ", ">)" otherwise.
RuntimeKind runtimeKindFromName(std::string_view name);

std::string runtimeKindName(RuntimeKind kind);

// Every kind's name followed by its aliases, in kind order.
std::vector<std::string> runtimeKindNames();

std::uint64_t runtimeCapabilityMask(RuntimeKind kind);

std::string capabilityName(std::uint8_t code);

// 1 for a known capability code, else 0. Every known capability exists in version 1 only, so callers
// also use this value as the one supported version.
std::uint32_t isKnownCapability(std::uint8_t code);

}  // namespace Trelvik::Core::Runtime
