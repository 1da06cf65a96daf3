// The artifact runtime's three readouts behind a jorv engine's outputs.

#include <algorithm>
#include <map>
#include <stdexcept>

#include "jorv_artifact/artifact_runtime.hpp"

namespace Trelvik::Core::Orchestration {

// The widths are compared before the backend is asked, so both paths work on spans of equal
// length. A repeated node simply gets its value at each of its positions.
void JorvArtifactRuntime::readCompactMembrane(std::span<const std::uint64_t> nodes, std::span<float> out) {
    if (nodes.size() != out.size()) {
        throw std::invalid_argument("JORV compact readout width differs from node selection");
    }
    // True means the backend has answered and its output stands; otherwise the loop below fills
    // `out` from the host's neuron states.
    if (backend->readCompactMembrane(nodes, out)) {
        return;
    }
    const std::span<const Jorv::Kernel::State> states = runtime->neuronStates();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] >= states.size()) {
            throw std::out_of_range("JORV compact readout node is outside the graph");
        }
        out[i] = static_cast<float>(states[nodes[i]].membrane);
    }
}

std::vector<Jorv::FireRecord> JorvArtifactRuntime::collectSpikes(std::span<const std::uint64_t> nodes) {
    std::vector<Jorv::FireRecord> fires;
    if (backend->readCompactObserverFires(nodes, fires)) {
        return fires;
    }
    // A sorted copy without repeats allows binary search per fire and leaves the largest node at
    // the back, so one comparison checks the whole range. Nodes 7, 2, 7 become 2, 7, and a fire of
    // neuron 7 is reported once. An empty selection yields no fires.
    std::vector<std::uint64_t> selection(nodes.begin(), nodes.end());
    std::sort(selection.begin(), selection.end());
    selection.erase(std::unique(selection.begin(), selection.end()), selection.end());
    if (!selection.empty() && selection.back() >= runtime->engine().neuronCount()) {
        throw std::out_of_range("JORV compact observer node is outside the graph");
    }
    // The backend was handed this vector before it declined, so anything it may have left there is
    // dropped.
    fires.clear();
    for (const Jorv::FireRecord& fire : runtime->fireLog()) {
        if (std::binary_search(selection.begin(), selection.end(), fire.neuron)) {
            fires.push_back(fire);
        }
    }
    return fires;
}

// The result has one slot per selected position, and a neuron's fires are never spread over or
// repeated in several slots.
void JorvArtifactRuntime::readSpikeCounts(std::span<const std::uint64_t> nodes,
                                          std::span<std::uint64_t> counts) {
    if (nodes.size() != counts.size()) {
        throw std::invalid_argument("JORV spike-count width differs from node selection");
    }
    if (backend->readCompactSpikeCounts(nodes, counts)) {
        return;
    }
    const std::uint64_t neuronCount = runtime->engine().neuronCount();
    // The whole selection is checked before the host path writes to `counts`.
    if (std::any_of(nodes.begin(), nodes.end(), [&](std::uint64_t node) { return node >= neuronCount; })) {
        throw std::out_of_range("JORV compact observer node is outside the graph");
    }
    spikeCounts.update(runtime->fireLog(), neuronCount);
    // Each neuron's fires count toward the first position that selects it.
    std::map<std::uint64_t, std::size_t> firstPosition;
    // An emplace on an existing key changes nothing, so the earliest position wins: nodes 5, 3, 5
    // map 5 to position 0 and 3 to position 1.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        firstPosition.emplace(nodes[i], i);
    }
    // Positions that repeat an earlier node are not visited by the loop below, so this zero is
    // their final value.
    std::fill(counts.begin(), counts.end(), 0);
    for (const auto& [node, position] : firstPosition) {
        counts[position] = spikeCounts.count(node);
    }
}

}  // namespace Trelvik::Core::Orchestration
