#pragma once
// What one jorv engine is built from: its lowered network, seed and horizon, the window backend it
// asks for, what each input port drives and what each output port reads, how the runtime engine maps
// its messages, and its runtime capability mask. A plain value: copyable and movable.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "language/runtime_topology.hpp"
#include "orchestration/runtime_mapping.hpp"

namespace Trelvik::Core::Orchestration {

enum class BackendSelection : std::uint32_t {
    Auto = 0,  // CUDA with canonical finalization when a device is present, else the CPU
    Cpu = 1,
    Cuda = 2,         // canonical finalization
    AutoCompact = 3,  // CUDA with compact finalization when a device is present, else the CPU
    CudaCompact = 4,
};

// Exactly one of `channels` and `nodes` is non-empty.
struct InputBinding {
    std::vector<std::string> channels;  // modality channel per input element, in order
    std::vector<std::uint64_t> nodes;   // population input targets, in population order
    std::int64_t delayNs = 0;           // population input only
    double gain = 1.0;                  // population input only
};

enum class OutputReadout : std::uint32_t { Membrane = 0, SpikeCount = 1 };

struct OutputBinding {
    std::vector<std::uint64_t> nodes;  // ascending, without duplicates
    OutputReadout readout = OutputReadout::Membrane;
};

struct JorvEngineDefinition {
    std::string engine;  // the engine's id, named in the runtime's error messages
    Quelna::RuntimeTopology topology;
    std::uint64_t seed = 1;
    std::int64_t horizonNs = 1'000'000'000;
    BackendSelection backend = BackendSelection::Cpu;
    bool cpuFallback = true;
    std::map<std::string, OutputBinding> outputs;  // by output port id
    std::map<std::string, InputBinding> inputs;    // by runtime input name, "port:" + port id
    RuntimeMapping mapping;
    std::uint64_t capabilities = 0;  // bit c: runtime capability code c
    // The analyzer's warnings, then the topology builder's, verbatim and in the order found.
    std::vector<std::string> warnings;
};

}  // namespace Trelvik::Core::Orchestration
