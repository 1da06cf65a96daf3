/*
 * Builds the small system that the tests run: a source drives a spiking cortex whose membrane and
 * spike readouts go to two sinks. The system text, the network declaration and the engine
 * configuration describe the same ports and populations from three sides, so a change to a name or
 * a width in one has to be carried into the others. Timing is tied to kJorvStepNs throughout.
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

// For input, drive, current/1 and 2 this gives: input drive schema "current/1" shape [2] dtype
// float32 clock jorv; indented by four spaces and ended with a line feed.
std::string port(const std::string& direction, const std::string& name, const std::string& schema, int width) {
    return "    " + direction + " " + name + " schema \"" + schema + "\" shape [" + std::to_string(width) +
           "] dtype float32 clock jorv;\n";
}

}  // namespace

std::string jorvSystemText() {
    // All three connections share this ending, so a value takes one step per hop and two from
    // source to sink. The port widths below follow kDeclaration: 2 sensor neurons, and 2 + 3 = 5
    // for the whole population.
    const std::string delay = " delay " + std::to_string(kJorvStepNs) + " ns queue 4 overflow block;\n";
    return "quelna \"1\";\n"
           "system cortex_readout {\n"
           "  engine source using sync config \"source-v1\" {\n" + port("output", "drive", "current/1", 2) +
           "  }\n"
           "  engine cortex using jorv config \"cortex-v1\" {\n" + port("input", "drive", "current/1", 2) +
           port("output", "membrane", "membrane/1", 5) + port("output", "spikes", "spike-count/1", 5) +
           "  }\n"
           "  engine membrane_sink using sync config \"membrane-sink-v1\" {\n" +
           port("input", "membrane", "membrane/1", 5) +
           "  }\n"
           "  engine spike_sink using sync config \"spike-sink-v1\" {\n" + port("input", "spikes", "spike-count/1", 5) +
           "  }\n"
           "  connect feed source.drive -> cortex.drive" + delay +
           "  connect potentials cortex.membrane -> membrane_sink.membrane" + delay +
           "  connect counts cortex.spikes -> spike_sink.spikes" + delay +
           "}\n";
}

std::string jorvSystemInput() {
    std::string input;
    // Record times start at 0 and rise by one step, so the last is (kJorvInputs - 1) *
    // kJorvStepNs.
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
    // update replaces whole top-level keys and does not merge nested objects: an override of
    // "outputs" has to list every binding it wants to keep.
    configuration.update(overrides);
    return configuration;
}

std::map<std::string, std::vector<ComponentFile>> jorvSystemComponents(const nlohmann::json& configuration) {
    // The keys must equal the engine names in jorvSystemText. Cortex alone needs two files, its
    // network declaration and the configuration passed in.
    return {
        {"source", {{"configuration", "source.json", kSourceConfiguration}}},
        {"cortex",
         {{"declaration", "cortex.quelna", kDeclaration}, {"configuration", "cortex.json", configuration.dump(2) + "\n"}}},
        {"membrane_sink", {{"configuration", "membrane_sink.json", kSinkConfiguration}}},
        {"spike_sink", {{"configuration", "spike_sink.json", kSinkConfiguration}}},
    };
}

}  // namespace Trelvik::Core::Orchestration::Testing
