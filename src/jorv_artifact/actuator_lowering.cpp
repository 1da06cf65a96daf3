/*
 * Turns each `actuator` declaration into an Actuator by reading its fields, resolving its two
 * populations to node lists and then judging the result. The values are collected in a local
 * vector, so a declaration that fails discards those lowered before it and the caller gets either
 * the full list or an exception.
 */
#include "jorv_artifact/actuator_lowering.hpp"

#include <cmath>
#include <stdexcept>

#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {

std::vector<Actuator> lowerActuators(const Quelna::RuntimeTopology& topology) {
    std::vector<Actuator> actuators;
    for (const Quelna::RuntimeConfigBlock* declaration : declarationsOfKind(topology, "actuator")) {
        Actuator actuator;
        actuator.name = declaration->name;
        actuator.exciteNodes = resolvePopulation(readTextField(*declaration, "excite", ""), topology);
        actuator.inhibitNodes = resolvePopulation(readTextField(*declaration, "inhibit", ""), topology);
        actuator.window = readDurationField(*declaration, "window", 0);
        actuator.gain = readNumberField(*declaration, "gain", 1.0);
        // Both sides must select at least one neuron; an actuator that only excites or only
        // inhibits is refused.
        if (actuator.exciteNodes.empty() || actuator.inhibitNodes.empty()) {
            throw std::invalid_argument("actuator '" + actuator.name + "' has an unresolved population");
        }
        // The fallback window of 0 fails this test, so a declaration has to state its window,
        // while the fallback gain of 1.0 passes. A negative gain passes too, as only NaN and the
        // infinities are refused.
        if (actuator.window <= 0 || !std::isfinite(actuator.gain)) {
            throw std::invalid_argument("actuator '" + actuator.name + "' needs a positive window and finite gain");
        }
        actuators.push_back(std::move(actuator));
    }
    return actuators;
}

}  // namespace Trelvik::Core::Orchestration
