#pragma once
// runResidentSession: one call of a resident CUDA session, for a network whose every live synapse is
// enabled and has the delay d_min, so that a spike of window k delivers exactly into window k + 1. The
// network, every neuron's state, random stream and pending candidate, and a double-buffered arrival
// queue stay in the backend's resident arena; each window is one fixed sequence of kernels, sorts and
// scans, and the host only uploads the window's sequence base and the inputs due in it. A call runs a
// whole horizon or one streaming segment [start, end), then finalizes: it downloads the state
// (canonical), keeps it on the device and reads only its counts (compact), or drains the segment's
// fires (streaming).
//
// The call works on the backend's CudaDeviceState and device runtime and leaves the session recorded
// there (open, its end, horizon and seed) for a continuation. Errors throw WindowEngineError; a device
// capacity that was exceeded is no error but clears `ok`. The graph must stay unchanged while a session
// is open.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/device_records.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::uint64_t kNoSequenceBase = ~std::uint64_t{0};

struct ResidentSessionRequest {
    Kernel::Neuron neuron;  // every neuron's parameters
    Kernel::Firing firing;
    std::int64_t dMin = 0;
    std::int64_t horizon = 0;
    std::uint64_t masterSeed = 0;
    // Sensory or perturbation events in [start, end), borrowed for the call; their handles are their
    // store handles.
    std::span<const JorvEvent> stagedInputs;
    bool downloadEverything = false;  // canonical finalization
    bool hooked = false;              // a resident commit hook replays the fires: download them
    // Window k of the call hands out the handles [base + k M, base + (k + 1) M); kNoSequenceBase: the
    // handles follow the staged inputs' densely.
    std::uint64_t sequenceBase = kNoSequenceBase;
    std::int64_t start = 0;
    std::int64_t end = -1;  // -1: the horizon
    bool continuation = false;
    bool streaming = false;
};

struct ResidentSessionResult {
    bool ok = false;  // no queue or fire-log capacity was exceeded
    std::uint64_t spikeCount = 0;
    WindowCounters metrics;
    // Only when the call downloads its state: one entry per neuron each, the fires in (time, neuron)
    // order and the deliveries still pending.
    std::vector<Kernel::State> states;
    std::vector<std::uint64_t> randomStates;
    std::vector<std::int64_t> pendingTimes;
    std::vector<double> pendingBounds;
    // Also the drained fires of a streaming call, and the fires of a hooked one.
    std::vector<FireRecord> fires;
    std::vector<JorvEvent> futureEvents;
};

// A pending device arrival as the store's delivery event: kind 0, extra 0, and the EdgeId of the
// synapse whose CSR position the device kept (csrEdgeIds: the graph's outgoingEdgeIds()).
JorvEvent futureEventOf(const Cuda::ShardArrival& arrival, std::span<const EdgeId> csrEdgeIds);

ResidentSessionResult runResidentSession(CudaWindowBackend& backend, const SynapseGraph& graph,
                                         const ResidentSessionRequest& request);

}  // namespace Trelvik::Core::Jorv
