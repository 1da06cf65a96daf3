#pragma once
// A small jorv engine for the substrate runtime and snapshot tests: two driven neurons `a` feeding two
// neurons `b` over the 1 ms family `fast`, and two quiet neurons, with a population input, a channel
// input, a spike-count and a membrane output.

#include <cstdint>
#include <string>

#include "jorv_artifact/jorv_engine_definition.hpp"
#include "jorv_artifact/lowered_source.hpp"

namespace Trelvik::Core::Testing {

inline constexpr std::int64_t kMs = 1'000'000;

// Two driven neurons feeding two silent ones over a 1 ms synapse family `fast`.
inline constexpr const char* kSource = R"(
neuron exc { tau_m = 20 ms; stochastic_scale = 0; threshold = 0.5;
             clearance_modulator { pulse = 0.5; tau = 5 ms; accumulation = additive; } }
synapse fast { delay = 1 ms; }
modality touch { target = pop.a; }
modality smell { target = pop.b; }
population p {
  neurons { a: exc[2]; b: exc[2]; quiet: exc[2]; }
  connect a -> b { pattern: one_to_one; weight: 0.75; synapse: fast; }
}
network net { use population p as pop; }
)";

inline Orchestration::JorvEngineDefinition definitionOf(const std::string& source,
                                                        std::int64_t horizon = 100 * kMs) {
    using namespace Orchestration;
    JorvEngineDefinition definition;
    definition.engine = "brain";
    definition.topology = lowerSource(source);
    definition.seed = 3;
    definition.horizonNs = horizon;
    definition.capabilities = 0x16;
    definition.inputs["port:drive"] =
        InputBinding{.channels = {}, .nodes = {0, 1}, .delayNs = 1 * kMs, .gain = 2.0};
    definition.inputs["port:senses"] = InputBinding{.channels = {"touch", "smell"}, .nodes = {}};
    definition.outputs["spikes"] = OutputBinding{.nodes = {0, 1, 4, 5}, .readout = OutputReadout::SpikeCount};
    definition.outputs["membrane"] = OutputBinding{.nodes = {2, 3}, .readout = OutputReadout::Membrane};
    return definition;
}

}  // namespace Trelvik::Core::Testing
