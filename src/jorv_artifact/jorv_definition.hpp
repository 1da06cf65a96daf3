#pragma once
// One jorv engine, built from its verified "declaration" and "configuration" components at prepare: the
// lowered topology of the configured network, the runtime's seed, horizon and window backend choice,
// what each system port drives or reads, the engine's RuntimeMapping and its capability mask.
// Definitions are plain values, immutable once built; every runtime made from one takes its own copy.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "language/runtime_topology.hpp"
#include "orchestration/runtime_mapping.hpp"
#include "orchestration/system_spec.hpp"
#include "orchestration/verified_artifacts.hpp"

namespace Trelvik::Core::Orchestration {

// Values are the configuration's codes; the runtime maker turns them into a window backend.
enum class BackendSelection : std::uint32_t {
    Auto = 0,
    Cpu = 1,
    Cuda = 2,
    AutoCompact = 3,
    CudaCompact = 4,
};

enum class OutputReadout : std::uint32_t {
    Membrane = 0,
    SpikeCount = 1,
};

// Exactly one of `channels` and `nodes` is non-empty.
struct InputBinding {
    std::vector<std::string> channels;  // modality channel names, one per input element
    std::vector<std::uint64_t> nodes;   // target neurons of a population input, ascending
    std::int64_t delayNs = 0;           // added to the input time (population input only)
    double gain = 1.0;                  // applied to every value (population input only)

    friend bool operator==(const InputBinding&, const InputBinding&) = default;
};

struct OutputBinding {
    std::vector<std::uint64_t> nodes;  // ascending, without duplicates
    OutputReadout readout = OutputReadout::Membrane;

    friend bool operator==(const OutputBinding&, const OutputBinding&) = default;
};

struct Definition {
    Quelna::RuntimeTopology topology;
    std::uint64_t seed = 1;
    std::int64_t horizonNs = 1000000000;
    BackendSelection backend = BackendSelection::Cpu;
    bool cpuFallback = true;
    std::map<std::string, OutputBinding> outputs;  // output port id -> what it reads
    std::map<std::string, InputBinding> inputs;    // "port:" + input port id -> what it drives
    RuntimeMapping mapping;                        // identity time mapping
    std::uint64_t capabilities = 0;                // bit c = runtime capability code c
};

// Builds the engine's definition; see the configuration format for the keys. Faults raise
// std::invalid_argument with a one-line message; JSON syntax errors, a missing "network" and values of
// the wrong JSON type raise the JSON library's exceptions, the lexer and parser QuelnaError, and the
// topology builder its own errors.
Definition loadJorvDefinition(const SystemSpec& spec, const EngineSpec& engine,
                              const VerifiedEngineArtifacts& artifacts);

// std::invalid_argument "JORV artifact is missing component role '<role>'".
const VerifiedArtifact& requireJorvComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role);

// Sets `backend` and `cpuFallback` from "backend", "cpu_fallback" and "resident_finalization".
void parseBackendSelection(const nlohmann::json& config, Definition& definition);

// Lexes, parses, refuses vocabulary files the manifest does not bind (before anything could open
// them), analyzes for the jorv runtime kind and lowers `network`. Relative paths of the declaration
// resolve against the component's directory.
Quelna::RuntimeTopology compileJorvDeclaration(const VerifiedArtifact& declaration, const std::string& network);

// The neurons of the population reference `name`, ascending; std::invalid_argument
// "JORV output population is unresolved: <name>" when it selects none.
std::vector<std::uint64_t> resolvePopulationNodes(const Definition& definition, std::string_view name);

// event_driven, spiking and realtime_delay, plus what the topology's declarations ask for.
std::uint64_t jorvCapabilityMask(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
