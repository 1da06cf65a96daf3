#pragma once
// The JORV engine built from a lowered circuit: lowerDefinition turns a topology and its JORV
// declarations into the values a JorvRuntime is built from (neuron models, the synapse graph with its
// edge groups, learning, recording, input, oscillation and prediction settings) plus what the engine
// keeps beside the runtime (actuators, transduction fields, workspaces and workspace observers);
// buildArtifactRuntime then builds the runtime on a window backend and applies what needs it built.
//
// A JorvArtifactRuntime owns everything it holds and is never copied. The runtime refers to the backend,
// so members are declared in dependency order and destroyed in reverse: whatever refers to the runtime
// is declared after it. Every failure throws and leaves nothing partly built behind.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jorv/jorv_runtime.hpp"
#include "jorv/kernel_records.hpp"
#include "jorv/runtime_options.hpp"
#include "jorv/synapse_graph.hpp"
#include "jorv/window_backend.hpp"
#include "jorv_artifact/actuator_lowering.hpp"
#include "jorv_artifact/sweep_overrides.hpp"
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
    std::vector<WorkspaceObserver> workspaceObservers;
};

struct JorvArtifactRuntime {
    std::unique_ptr<Jorv::IWindowBackend> backend;
    std::unique_ptr<Jorv::JorvRuntime> runtime;
    std::uint64_t definitionFingerprint = 0;
    std::vector<Actuator> actuators;
    std::vector<Runtime::TransductionFieldDescription> fields;
    std::vector<WorkspaceObserver> workspaceObservers;
    std::vector<Workspace> workspaces;
};

// Checks the declarations and the overrides, then lowers every stage in order; the first failing check
// throws (std::invalid_argument with the stage's message, or the called operation's own exception).
LoweredNetwork lowerDefinition(const Quelna::RuntimeTopology& topology, const SweepOverrides& overrides);

// Lowers the topology and builds the runtime with `seed` and `horizon` on `backend` (a CpuWindowBackend
// when empty). Throws std::logic_error "JORV lowering lost the declared prediction subsystem" should the
// runtime come out without the prediction that was declared.
std::unique_ptr<JorvArtifactRuntime> buildArtifactRuntime(const Quelna::RuntimeTopology& topology,
                                                          std::uint64_t seed, std::int64_t horizon,
                                                          SweepOverrides overrides,
                                                          std::unique_ptr<Jorv::IWindowBackend> backend);

}  // namespace Trelvik::Core::Orchestration
