/*
 * Carries a topology through two stages: the declarations are checked and lowered to a
 * LoweredNetwork, whose parts are then moved into the artifact and its runtime. The synapse graph
 * is the state the later lowering stages share, so they run while it still belongs to the lowered
 * value. Steps that act on the built runtime come last. Until the artifact is returned it is held
 * by a local owner, so an exception at any point destroys what was built.
 */
#include "jorv_artifact/artifact_runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv/recorder/recorder_records.hpp"
#include "jorv_artifact/declaration_check.hpp"
#include "jorv_artifact/definition_fingerprint.hpp"
#include "jorv_artifact/learning_lowering.hpp"
#include "jorv_artifact/modality_lowering.hpp"
#include "jorv_artifact/neuron_lowering.hpp"
#include "jorv_artifact/oscillation_lowering.hpp"
#include "jorv_artifact/prediction_lowering.hpp"
#include "jorv_artifact/synapse_lowering.hpp"
#include "platform/memory_budget.hpp"
#include "platform/parallel_chunks.hpp"
#include "platform/thread_count.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A periodic recorder keeps every sample of the run, each with a column per neuron and feature: a
// declared interval far below the horizon asks for more than the machine has, refused here before the
// run rather than as an allocation failure part-way.
void requireRecorderMemory(const std::optional<Jorv::RecordSpec>& recorder, std::uint64_t neurons,
                           std::int64_t horizon) {
    // Without a recorder, a positive interval or a positive horizon there is nothing to estimate,
    // and the interval test also keeps the division below from dividing by zero.
    if (!recorder || recorder->sampleEvery <= 0 || horizon <= 0) {
        return;
    }
    // A horizon of 1000 with an interval of 300 gives 3 whole intervals and so 4 samples.
    const auto samples = static_cast<std::uint64_t>(horizon / recorder->sampleEvery) + 1;
    // A recorder that lists no features is still estimated at one column per neuron.
    const std::uint64_t columns = std::max<std::uint64_t>(recorder->features.size(), 1);
    // The product is taken in long double because samples times neurons times columns could wrap
    // in 64 bits and make a huge request look small.
    const long double bytes = static_cast<long double>(samples) *
                              (sizeof(Jorv::RecordedSample) + static_cast<long double>(neurons) * columns * sizeof(double));
    // This cap lies just below 2^64, about 1.845e19, so the conversion back to 64 bits stays in
    // range however large the estimate is.
    const long double most = 1.8e19L;
    Platform::requireMemory("recorder sampling every " + std::to_string(recorder->sampleEvery) + " ns",
                            static_cast<std::uint64_t>(std::min(bytes, most)), samples, "samples");
}

// Expects declarations and overrides that have already been checked. The stages run one after
// another on the same thread, so the first one to throw decides the error that is reported. The
// channels are lowered ahead of the fields, which take them as input.
LoweredNetwork lowerChecked(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides) {
    LoweredNeurons neurons = lowerNeurons(topology, overrides);
    LoweredSynapses synapses = lowerSynapses(topology, overrides);
    LoweredLearning learning = lowerLearning(topology);
    std::vector<Jorv::InputChannel> channels = lowerModalities(topology);
    std::vector<Runtime::TransductionFieldDescription> fields = lowerFields(topology, channels);
    std::optional<Jorv::RuntimeOscillation> oscillation = lowerOscillation(topology);
    std::optional<Jorv::RuntimePrediction> prediction = lowerPrediction(topology);
    std::vector<Actuator> actuators = lowerActuators(topology);
    // The fingerprint is only a placeholder here and is set by lowerDefinition once the hash is
    // ready. The members left empty at the end are filled below, because their stages need the
    // graph or the routes in their final place.
    LoweredNetwork lowered{
        .definitionFingerprint = 0,
        .neurons = std::move(neurons.neurons),
        .firings = std::move(neurons.firings),
        .graph = buildSynapseGraph(topology.neurons.size(), std::move(synapses)),
        .plasticity = std::move(learning.plasticity),
        .recorder = std::move(learning.recorder),
        .channels = std::move(channels),
        .oscillation = std::move(oscillation),
        .prediction = std::move(prediction),
        .actuators = std::move(actuators),
        .fields = std::move(fields),
        .workspaces = {},
        .routes = {},
        .loops = {},
        .availability = {},
        .counterfactualReadouts = {},
        .temporalBanks = {},
        .workspaceObservers = {},
    };
    // The order matters from here on: workspaces work on the graph before the routes do, and the
    // loops, controllers, readouts and banks all take the finished routes.
    lowered.workspaces = lowerWorkspaces(topology, lowered.graph);
    lowered.routes = lowerRoutes(topology, lowered.graph);
    lowered.loops = lowerLoops(topology, lowered.routes, lowered.graph);
    lowered.availability = lowerAvailability(topology, lowered.routes);
    lowered.counterfactualReadouts = lowerCounterfactualReadouts(topology, lowered.routes);
    lowered.temporalBanks = lowerTemporalBanks(topology, lowered.routes);
    lowered.workspaceObservers = lowerWorkspaceObservers(topology);
    // Takes both the controllers and the graph, so it has to follow their lowering and precede the
    // graph's move into the runtime.
    closeInitiallyClosedRoutes(lowered.availability, lowered.graph);
    return lowered;
}

}  // namespace

// Both checks run on the calling thread before any work is split off, so a faulty declaration or
// override is reported before hashing or lowering starts.
LoweredNetwork lowerDefinition(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides) {
    validateDeclarations(topology);
    validateSweepParameter(overrides);
    // The fingerprint is one long serial hash over the definition text, which nothing in the lowering
    // reads: with a second thread it runs beside the lowering instead of before it. Only the lowering
    // can throw, so the error seen is the one a serial run gives.
    std::uint64_t fingerprint = 0;
    // The optional lets the network be constructed inside the second part. Each part writes only
    // its own variable, so they share no lock, and both results are read only after the parallel
    // call has returned.
    std::optional<LoweredNetwork> lowered;
    Platform::runParallelChunks(2, Platform::threadCount(), [&](std::size_t part) {
        if (part == 0) {
            fingerprint = definitionFingerprint(topology);
        } else {
            lowered.emplace(lowerChecked(topology, overrides));
        }
    });
    // The overrides are mixed in after the join because the hash part covers the topology alone.
    lowered->definitionFingerprint = fingerprintWithOverrides(fingerprint, overrides);
    return std::move(*lowered);
}

// Takes ownership of `backend`; a null pointer selects the CPU backend. The topology and overrides
// are only read, while the lowered network is emptied piece by piece as its parts move to their
// owners.
std::unique_ptr<JorvArtifactRuntime> buildArtifactRuntime(const Quelna::RuntimeTopology& topology,
                                                          std::uint64_t seed, std::int64_t horizon,
                                                          const SweepOverrides& overrides,
                                                          std::unique_ptr<Jorv::IWindowBackend> backend) {
    auto artifact = std::make_unique<JorvArtifactRuntime>();
    artifact->backend = backend ? std::move(backend) : std::make_unique<Jorv::CpuWindowBackend>();
    LoweredNetwork lowered = lowerDefinition(topology, overrides);
    // Has to run while `lowered` still holds the recorder, and before the runtime is constructed.
    requireRecorderMemory(lowered.recorder, topology.neurons.size(), horizon);
    // Noted before the prediction is moved away, so the check after construction does not rest on
    // a moved-from optional.
    const bool predictionDeclared = lowered.prediction.has_value();
    artifact->definitionFingerprint = lowered.definitionFingerprint;
    artifact->actuators = std::move(lowered.actuators);
    artifact->fields = std::move(lowered.fields);
    artifact->workspaceObservers = std::move(lowered.workspaceObservers);
    artifact->workspaces = std::move(lowered.workspaces);
    artifact->routes = std::move(lowered.routes);
    artifact->loops = std::move(lowered.loops);
    artifact->availability = std::move(lowered.availability);
    artifact->counterfactualReadouts = std::move(lowered.counterfactualReadouts);
    artifact->temporalBanks = std::move(lowered.temporalBanks);
    // The backend is passed as a reference to the object the artifact already owns, so it must be
    // in place before this call. The fingerprint is likewise read from the artifact, where it was
    // stored above.
    artifact->runtime = std::make_unique<Jorv::JorvRuntime>(
        std::move(lowered.graph), std::move(lowered.neurons), std::move(lowered.firings), seed, horizon,
        *artifact->backend, nullptr, std::move(lowered.plasticity), std::move(lowered.oscillation),
        std::move(lowered.recorder), std::move(lowered.channels), std::move(lowered.prediction),
        artifact->definitionFingerprint, kArtifactRuntimeIdentity);
    // The program's thread count (QUELNA_THREADS, checked at start); the engine's bits do not depend on it.
    artifact->runtime->engine().setThreads(Platform::threadCount());
    if (predictionDeclared && artifact->runtime->errorChannels() == nullptr) {
        throw std::logic_error("JORV lowering lost the declared prediction subsystem");
    }
    // These three need the constructed runtime. Lineage is given the artifact's routes because
    // those in `lowered` have been moved out.
    attachBankHomeostasis(*artifact);
    attachLineage(topology, artifact->routes, *artifact);
    applyLearningGate(topology, *artifact->runtime);
    return artifact;
}

}  // namespace Trelvik::Core::Orchestration
