#pragma once
// Builds a jorv engine's definition from its verified "declaration" and "configuration" components at
// prepare: compiles the declaration, reads the configuration (see jorv_engine_config_format.hpp),
// binds the system ports and derives the capability mask. Nothing here reads a file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jorv_artifact/jorv_engine_definition.hpp"
#include "language/runtime_topology.hpp"
#include "orchestration/system_spec.hpp"
#include "orchestration/verified_artifacts.hpp"

namespace Trelvik::Core::Orchestration {

// Builds the engine's definition; see the configuration format for the keys. Faults raise
// std::invalid_argument with a one-line message; JSON syntax errors, a missing "network" and values of
// the wrong JSON type raise the JSON library's exceptions, the lexer and parser QuelnaError, and the
// topology builder its own errors.
JorvEngineDefinition loadJorvDefinition(const SystemSpec& spec, const EngineSpec& engine,
                                        const VerifiedEngineArtifacts& artifacts);

// std::invalid_argument "JORV artifact is missing component role '<role>'".
const VerifiedArtifact& requireJorvComponent(const VerifiedEngineArtifacts& artifacts, std::string_view role);

// Sets `backend` and `cpuFallback` from "backend", "cpu_fallback" and "resident_finalization".
void parseBackendSelection(const nlohmann::json& config, JorvEngineDefinition& definition);

// Lexes, parses, refuses vocabulary files the manifest does not bind (before anything could open
// them), analyzes for the jorv runtime kind and lowers `network`, appending the analyzer's and then
// the builder's warnings to `warnings`. Relative paths of the declaration resolve against the
// component's directory.
Quelna::RuntimeTopology compileJorvDeclaration(const VerifiedArtifact& declaration, const std::string& network,
                                               std::vector<std::string>& warnings);

// The neurons of the population reference `name`, ascending; std::invalid_argument
// "JORV output population is unresolved: <name>" when it selects none.
std::vector<std::uint64_t> resolvePopulationNodes(const JorvEngineDefinition& definition,
                                                  std::string_view name);

// event_driven, spiking and realtime_delay, plus what the topology's declarations ask for.
std::uint64_t jorvCapabilityMask(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
