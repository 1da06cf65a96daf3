#pragma once
// A small jorv system, generated: a source drives the input population of the jorv engine "cortex",
// whose membrane potentials and spike counts reach two sinks (an artifact I/O sink has one input
// port). Every time in it is a multiple of the engine's minimum synapse delay, 1 ms: the inputs, the
// connection delays and the synapses of the declaration.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_files.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr std::int64_t kJorvStepNs = 1000000;
// Five inputs 1 ms apart reach the cortex 1 ms later and its readouts the sinks 1 ms after that: the
// last arrives at 6 ms.
inline constexpr std::int64_t kJorvInputs = 5;
inline constexpr std::int64_t kJorvUntilNs = (kJorvInputs + 1) * kJorvStepNs;

// "system.quelna" of the system.
std::string jorvSystemText();

// The cortex's configuration: network "net", its input and both outputs bound; `overrides` replaces
// or adds members.
nlohmann::json jorvEngineConfiguration(const nlohmann::json& overrides = nlohmann::json::object());

// "input.jsonl": kJorvInputs records for the source, kJorvStepNs apart from 0.
std::string jorvSystemInput();

// Every engine's components: the cortex's declaration and configuration, the source's and the sinks'
// configurations.
std::map<std::string, std::vector<ComponentFile>> jorvSystemComponents(
    const nlohmann::json& configuration = jorvEngineConfiguration());

}  // namespace Trelvik::Core::Orchestration::Testing
