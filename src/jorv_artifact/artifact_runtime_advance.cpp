// The artifact runtime's advance: the runtime runs from controller sample to controller sample, and
// each sampled controller that switches sets its route's gain at that boundary.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "jorv/kernel/neuron_state_advance.hpp"
#include "jorv_artifact/artifact_runtime.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The next stop of the runtime on its way to `until`: the earliest due sample, not before now.
std::int64_t nextStop(const std::vector<AvailabilityController>& controllers, std::int64_t now,
                      std::int64_t until) {
    std::int64_t step = until;
    for (const AvailabilityController& controller : controllers) {
        step = std::min(step, std::max(now, controller.nextSample()));
    }
    return step;
}

}  // namespace

void JorvArtifactRuntime::advance(std::int64_t until) {
    if (runtime->currentTime() >= until || until > runtime->horizon()) {
        throw std::invalid_argument("availability advance lies outside runtime horizon");
    }
    if (availability.empty()) {
        runtime->advance(until);
        return;
    }
    while (runtime->currentTime() < until) {
        const std::int64_t step = nextStop(availability, runtime->currentTime(), until);
        if (step > runtime->currentTime()) {
            runtime->advance(step);
        }
        for (AvailabilityController& controller : availability) {
            if (controller.nextSample() > step) {
                continue;
            }
            if (controller.observe(step, measure(controller, step))) {
                runtime->setEdgeGroupGain(runtime->currentTime(), "route:" + controller.route,
                                          controller.open ? controller.openGain : controller.closedGain);
            }
        }
    }
}

double JorvArtifactRuntime::measure(const AvailabilityController& controller, std::int64_t at) {
    const std::span<const Jorv::Kernel::State> states = runtime->neuronStates();
    const std::vector<Jorv::Kernel::Neuron>& neurons = runtime->engine().neurons();
    double sum = 0.0;
    for (const std::uint64_t node : controller.nodes) {
        sum += Jorv::advancedTo(states[node], neurons[node], at).clearance;
    }
    // No nodes give NaN, which observe refuses.
    return sum / static_cast<double>(controller.nodes.size());
}

}  // namespace Trelvik::Core::Orchestration
