#pragma once
// The JORV engine built from a lowered circuit: lowerDefinition turns a topology and its JORV
// declarations into the values a JorvRuntime is built from (neuron models, the synapse graph with its
// edge groups, learning, recording, input, oscillation and prediction settings) plus what the engine
// keeps beside the runtime (actuators, transduction fields, workspaces, routes, loops, availability
// controllers, counterfactual readouts, temporal banks and workspace observers); buildArtifactRuntime
// then builds the runtime on a window backend and applies what needs it built (the learning gate, the
// temporal banks' homeostasis and the lineage observer).
//
// A JorvArtifactRuntime owns everything it holds and is never copied. The runtime refers to the backend,
// so members are declared in dependency order and destroyed in reverse: whatever refers to the runtime
// is declared after it. Every failure throws and leaves nothing partly built behind.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "jorv/dynamics/confidence_homeostasis.hpp"
#include "jorv/dynamics/route_precision_homeostasis.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/graph/causal_lineage_observer.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv/runtime/jorv_runtime.hpp"
#include "jorv/runtime/runtime_options.hpp"
#include "jorv_artifact/actuator_lowering.hpp"
#include "jorv_artifact/availability_controller.hpp"
#include "jorv_artifact/route_lowering.hpp"
#include "jorv_artifact/route_readout_lowering.hpp"
#include "jorv_artifact/sweep_overrides.hpp"
#include "jorv_artifact/temporal_bank.hpp"
#include "jorv_artifact/transduction_field.hpp"
#include "jorv_artifact/workspace_lowering.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

// The identity every runtime built here carries and writes into its checkpoints.
inline constexpr const char* kArtifactRuntimeIdentity = "runtime-v2";

struct LoweredNetwork {
    std::uint64_t definitionFingerprint = 0;  // extended by the sweep overrides when any is set
    std::vector<Jorv::Kernel::Neuron> neurons;
    std::vector<Jorv::Kernel::Firing> firings;
    Jorv::SynapseGraph graph;  // type families, then workspace groups
    std::optional<Jorv::RuntimePlasticity> plasticity;
    std::optional<Jorv::RecordSpec> recorder;
    std::vector<Jorv::InputChannel> channels;
    std::optional<Jorv::RuntimeOscillation> oscillation;
    std::optional<Jorv::RuntimePrediction> prediction;
    std::vector<Actuator> actuators;
    std::vector<Runtime::TransductionFieldDescription> fields;
    std::vector<Workspace> workspaces;
    std::vector<RouteRecord> routes;
    std::vector<LoopRecord> loops;
    std::vector<AvailabilityController> availability;
    std::vector<CounterfactualReadout> counterfactualReadouts;
    std::vector<TemporalBank> temporalBanks;
    std::vector<WorkspaceObserver> workspaceObservers;
};

struct JorvArtifactRuntime {
    std::unique_ptr<Jorv::IWindowBackend> backend;
    // The runtime's spike observer while present, so it outlives the runtime.
    std::unique_ptr<Jorv::CausalLineageObserver> lineage;
    std::unique_ptr<Jorv::JorvRuntime> runtime;
    std::uint64_t definitionFingerprint = 0;
    std::vector<Actuator> actuators;
    std::vector<Runtime::TransductionFieldDescription> fields;
    std::vector<WorkspaceObserver> workspaceObservers;
    std::vector<Workspace> workspaces;
    std::vector<RouteRecord> routes;
    std::vector<LoopRecord> loops;
    std::vector<AvailabilityController> availability;  // in declaration order
    std::vector<CounterfactualReadout> counterfactualReadouts;
    // One bank, route-precision and confidence homeostasis per temporal bank, in declaration order; the
    // homeostasis objects act on the runtime's prediction subsystem.
    std::vector<TemporalBank> temporalBanks;
    std::vector<std::unique_ptr<Jorv::RoutePrecisionHomeostasis>> routePrecision;
    std::vector<std::unique_ptr<Jorv::ConfidenceHomeostasis>> confidence;

    // Runs the runtime up to `until`, stopping at every controller sample on the way and switching the
    // sampled routes' gains. Throws std::invalid_argument "availability advance lies outside runtime
    // horizon" unless the runtime's time < until <= horizon; controller and runtime errors propagate.
    void advance(std::int64_t until);
    // The mean clearance of the controller's neurons, each as its state update would hold it at `at`.
    double measure(const AvailabilityController& controller, std::int64_t at);

    // The readouts first offer the backend its resident fast path and fall back to the host state.
    // std::invalid_argument "JORV compact readout width differs from node selection"; std::out_of_range
    // "JORV compact readout node is outside the graph" (entries before the faulty node stay written).
    void readCompactMembrane(std::span<const std::uint64_t> nodes, std::span<float> out);
    // The committed spikes of the selected neurons in fire-log order; std::out_of_range "JORV compact
    // observer node is outside the graph".
    std::vector<Jorv::FireRecord> collectSpikes(std::span<const std::uint64_t> nodes);
    // counts[i]: the committed spikes of nodes[i]; a repeated node counts at its first position.
    // std::invalid_argument "JORV spike-count width differs from node selection".
    void readSpikeCounts(std::span<const std::uint64_t> nodes, std::span<std::uint64_t> counts);
};

// Checks the declarations and the overrides, then lowers every stage in order; the first failing check
// throws (std::invalid_argument with the stage's message, or the called operation's own exception).
LoweredNetwork lowerDefinition(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides);

// Lowers the topology and builds the runtime with `seed` and `horizon` on `backend` (a CpuWindowBackend
// when empty). Throws std::logic_error "JORV lowering lost the declared prediction subsystem" should the
// runtime come out without the prediction that was declared.
std::unique_ptr<JorvArtifactRuntime> buildArtifactRuntime(const Quelna::RuntimeTopology& topology,
                                                          std::uint64_t seed, std::int64_t horizon,
                                                          const SweepOverrides& overrides,
                                                          std::unique_ptr<Jorv::IWindowBackend> backend);

}  // namespace Trelvik::Core::Orchestration
