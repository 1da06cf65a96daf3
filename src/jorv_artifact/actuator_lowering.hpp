#pragma once
// Actuators of a lowered JORV network: per `actuator` declaration, the neurons whose spikes within a
// window drive it up (excite) and down (inhibit), and its gain. The populations are read as text, so
// only their first token counts: excite = pop.n selects all of pop. Failures raise std::invalid_argument.

#include <cstdint>
#include <string>
#include <vector>

#include "jorv/base/ids.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

struct Actuator {
    std::string name;
    std::vector<Jorv::NodeId> exciteNodes;
    std::vector<Jorv::NodeId> inhibitNodes;
    std::int64_t window = 0;  // ns, positive
    double gain = 1.0;        // finite

    friend bool operator==(const Actuator&, const Actuator&) = default;
};

std::vector<Actuator> lowerActuators(const Quelna::RuntimeTopology& topology);

}  // namespace Trelvik::Core::Orchestration
