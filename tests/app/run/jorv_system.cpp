/*
 * Builds the system text, input stream and component files of one small test system as strings.
 * The text is assembled bottom up, ports inside engines and then connections, while the component
 * map and the input records refer to the same engine ids. Ids, port names and widths must
 * therefore change together in all of these functions.
 */
#include "jorv_system.hpp"

namespace Trelvik::Core::Orchestration::Testing {
namespace {

// Two input neurons drive three output neurons through 1 ms synapses.
constexpr const char* kDeclaration = R"(neuron lif { }
population cortex {
  neurons { sensor: lif[2]; motor: lif[3]; }
  connect sensor -> motor { pattern: full; weight: 0.8; delay: 1000000; }
}
network net { use population cortex as pop; }
)";

std::string port(const std::string& direction, const std::string& name, const std::string& schema,
                 int width) {
    return "    " + direction + " " + name + " schema \"" + schema + "\" shape [" + std::to_string(width) +
           "] dtype float32 clock jorv;\n";
}

// The config label is derived from the id, so "cortex" gets "cortex-v1". `ports` must already be
// complete lines ending in a newline, as port() returns them.
std::string engine(const std::string& id, const std::string& kind, const std::string& ports) {
    return "  engine " + id + " using " + kind + " config \"" + id + "-v1\" {\n" + ports + "  }\n";
}

std::string connection(const std::string& id, const std::string& from, const std::string& to) {
    return "  connect " + id + " " + from + " -> " + to + " delay " + std::to_string(kJorvStepNs) +
           " ns queue 4 overflow block;\n";
}

}  // namespace

// Widths follow the declaration: "drive" has 2 elements for the 2 sensor neurons, and both outputs
// have 5 because they read the whole population, 2 sensor plus 3 motor.
std::string jorvSystemText() {
    return "quelna \"1\";\nsystem cortex_readout {\n" +
           engine("source", "sync", port("output", "drive", "current/1", 2)) +
           engine("cortex", "jorv",
                  port("input", "drive", "current/1", 2) + port("output", "membrane", "membrane/1", 5) +
                      port("output", "spikes", "spike-count/1", 5)) +
           engine("membrane_sink", "sync", port("input", "membrane", "membrane/1", 5)) +
           engine("spike_sink", "sync", port("input", "spikes", "spike-count/1", 5)) +
           connection("feed", "source.drive", "cortex.drive") +
           connection("potentials", "cortex.membrane", "membrane_sink.membrane") +
           connection("counts", "cortex.spikes", "spike_sink.spikes") + "}\n";
}

// One JSON object per line, at times 0, 1000000, up to 4000000. The two values match the width of
// "drive".
std::string jorvSystemInput() {
    std::string input;
    for (std::int64_t step = 0; step < kJorvInputs; ++step) {
        input += nlohmann::json{{"schema", "quelna-input-v1"},
                                {"engine", "source"},
                                {"time", step * kJorvStepNs},
                                {"values", {3.0F, 1.5F}}}
                     .dump() +
                 "\n";
    }
    return input;
}

nlohmann::json jorvEngineConfiguration(const nlohmann::json& overrides) {
    nlohmann::json configuration = {
        {"schema", "quelna-jorv-engine-v1"},
        {"network", "net"},
        {"seed", 7},
        {"horizon_ns", 20 * kJorvStepNs},
        {"inputs", {{"drive", {{"population", "pop.sensor"}, {"gain", 1.0}}}}},
        {"outputs", {{"membrane", "pop"}, {"spikes", {{"population", "pop"}, {"readout", "spike_count"}}}}}};
    // The merge is shallow: overriding "seed" leaves the other members alone, but overriding
    // "inputs" replaces the whole object, including the "drive" binding.
    configuration.update(overrides);
    return configuration;
}

// The keys must equal the engine ids in jorvSystemText().
std::map<std::string, std::vector<ComponentFile>> jorvSystemComponents(const nlohmann::json& configuration) {
    return {
        {"source", {{"configuration", "source.json", kSourceConfiguration}}},
        {"cortex",
         {{"declaration", "cortex.quelna", kDeclaration},
          {"configuration", "cortex.json", configuration.dump(2) + "\n"}}},
        {"membrane_sink", {{"configuration", "membrane_sink.json", kSinkConfiguration}}},
        {"spike_sink", {{"configuration", "spike_sink.json", kSinkConfiguration}}},
    };
}

}  // namespace Trelvik::Core::Orchestration::Testing
