// The resident entry points of CudaWindowBackend: whether an advance runs resident, the staging of the
// engine's pending inputs, the reservation of the handles the device hands out, the replay through a
// resident commit hook, and how the outcome reaches the engine.

#include <algorithm>
#include <limits>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/resident_arena.hpp"
#include "jorv/cuda/resident_session.hpp"
#include "jorv/events/bucket_event_store.hpp"

namespace Trelvik::Core::Jorv {

namespace {

constexpr std::uint64_t kResidentMinimumNeurons = 1024;

// The device delivers every live synapse with its plain weight in exactly d_min, and every session
// needs neuron 0 to fan out; anything else runs on the host. Group gains and closed routes would be
// ignored on the device, so they decline too.
bool qualifiesResident(const SynapseGraph& graph) {
    if (graph.nodeCount() < kResidentMinimumNeurons) {
        return false;
    }
    const std::optional<ModelTime> dMin = graph.dMin();
    if (!dMin || *dMin <= 0) {
        return false;
    }
    const std::span<const EdgeId> ids = graph.outgoingEdgeIds();
    if (ids.empty()) {
        return false;
    }
    for (const EdgeId id : ids) {
        const Synapse& s = graph.synapse(id);
        if (!s.enabled || s.delay != *dMin) {
            return false;
        }
    }
    if (!graph.excitatoryEnabled() || !graph.inhibitoryEnabled()) {
        return false;
    }
    for (const EdgeGroup& group : graph.edgeGroups()) {
        if (group.gain != 1.0) {
            return false;
        }
    }
    return !graph.outgoingEdges(0).empty();
}

// The handles one window of a session may hand out: the device steps its sequence base by the queue's
// capacity over the live synapses, and the replay and the reservation use the same stride.
std::uint64_t handlesPerWindow(const SynapseGraph& graph) {
    return graph.nodeCount() + graph.outgoingEdgeIds().size() / 2;
}

// windows x per, or throws when the handles of that many windows would not fit.
std::uint64_t reservationFor(std::uint64_t windows, std::uint64_t per) {
    if (per > 0 && windows > (std::numeric_limits<std::uint64_t>::max() - 1) / per) {
        throw WindowEngineError("resident CUDA sequence reservation overflow");
    }
    return windows * per;
}

bool restoreStore(IEventStore& store, const std::vector<std::uint8_t>& saved) {
    return store.loadCheckpoint(BlobCursor(saved));
}

// Drains the store's windows before `until` into `out`; false at the first event the device cannot take
// as an input (another kind, or a time outside [0, until)). The store is left drained either way, but
// restored from `saved` when draining throws.
bool drainInputs(IEventStore& store, ModelTime until, std::vector<JorvEvent>& out,
                 const std::vector<std::uint8_t>& saved) {
    std::vector<JorvEvent> window;
    ModelTime windowStart = 0;
    ModelTime windowEnd = 0;
    try {
        while (store.nextWindow(until, window, windowStart, windowEnd)) {
            for (const JorvEvent& e : window) {
                if ((e.kind != EventKind::kSensoryInput && e.kind != EventKind::kPerturbation) ||
                    e.time < 0 || e.time >= until) {
                    return false;
                }
                out.push_back(e);
            }
        }
    } catch (...) {
        restoreStore(store, saved);
        throw;
    }
    return true;
}

// Copies the store's inputs before the horizon into `staged`, leaving the store as it was; false when
// the device cannot take them (another kind of event, or more than the queue holds).
bool copyStagedInputs(IEventStore& store, ModelTime horizon, std::uint64_t queueCapacity,
                      std::vector<JorvEvent>& staged) {
    const std::vector<std::uint8_t> saved = store.saveCheckpoint();
    const bool supported = drainInputs(store, horizon, staged, saved);
    if (!restoreStore(store, saved)) {
        throw WindowEngineError("resident CUDA could not restore the staged event queue");
    }
    return supported && staged.size() <= queueCapacity;
}

// The window's fires in commit order and the deliveries they made, as the device numbered them: the
// spikes by (neuron, time), each spike's synapses in the graph's order, handles from base + k x per.
void replayThroughHook(IWindowCommit& hook, const SynapseGraph& graph, std::span<const FireRecord> fires,
                       ModelTime dMin, ModelTime horizon, std::uint64_t base, std::uint64_t per) {
    std::vector<FireRecord> window;
    std::vector<DeliveryCause> causes;
    std::size_t next = 0;
    for (std::uint64_t k = 0; static_cast<ModelTime>(k + 1) * dMin <= horizon; ++k) {
        const ModelTime windowEnd = static_cast<ModelTime>(k + 1) * dMin;
        window.clear();
        while (next < fires.size() && fires[next].time < windowEnd) {
            window.push_back(fires[next++]);
        }
        std::sort(window.begin(), window.end(), [](const FireRecord& a, const FireRecord& b) {
            return a.neuron != b.neuron ? a.neuron < b.neuron : a.time < b.time;
        });
        std::uint64_t handle = base + k * per;
        causes.clear();
        for (const FireRecord& fire : window) {
            for (const EdgeId id : graph.outgoingEdges(fire.neuron)) {
                const Synapse& s = graph.synapse(id);
                DeliveryCause& cause = causes.emplace_back();
                cause.event.time = fire.time + s.delay;
                cause.event.handle = handle++;
                cause.event.kind = EventKind::kSynapticDelivery;
                cause.event.source = fire.neuron;
                cause.event.target = s.target;
                cause.event.edge = id;
                const auto magnitude = static_cast<double>(s.weight);
                cause.event.value = s.inhibitory ? -magnitude : magnitude;
                cause.handle = fire.cause;
            }
        }
        hook.commitResident(windowEnd - dMin, windowEnd, window, causes);
    }
}

// The engine after a canonical run: the device's state image, its fires and a new store holding
// exactly the pending deliveries under their device handles.
void installCanonicalResult(WindowEngine& engine, ResidentSessionResult& r, ModelTime dMin) {
    const std::uint64_t n = engine.neuronCount();
    std::sort(r.futureEvents.begin(), r.futureEvents.end(),
              [](const JorvEvent& a, const JorvEvent& b) { return a.handle < b.handle; });
    std::uint64_t next = engine.store().nextSequence();
    for (const JorvEvent& e : r.futureEvents) {
        if (e.handle == kNoCauseHandle) {
            throw WindowEngineError("resident CUDA produced an invalid future event handle");
        }
        next = std::max(next, e.handle + 1);
    }
    auto store = std::make_unique<BucketEventStore>(dMin, kDefaultBucketCount);
    if (next > 0) {
        store->reserveSequence(next);
    }
    for (const JorvEvent& e : r.futureEvents) {
        store->insertReserved(e);
    }

    std::vector<PendingCandidate> candidates(n);
    for (NodeId i = 0; i < n; ++i) {
        candidates[i] = {r.pendingTimes[i], r.pendingBounds[i], kNoCauseHandle};
    }
    ResidentImport result;
    result.states = std::move(r.states);
    result.streamStates = std::move(r.randomStates);
    result.candidates = std::move(candidates);
    result.fires = std::move(r.fires);
    result.firesSorted = true;
    result.counters = r.metrics;
    result.store = std::move(store);
    engine.importResident(std::move(result));
}

// A canonical state image fits the engine and leaves no candidate the run should have taken.
void checkStateImage(const WindowEngine& engine, const ResidentSessionResult& r) {
    const std::uint64_t n = engine.neuronCount();
    if (r.states.size() != n || r.randomStates.size() != n || r.pendingTimes.size() != n ||
        r.pendingBounds.size() != n || engine.candidates().size() != n) {
        throw WindowEngineError("resident CUDA returned an incompatible state image");
    }
    for (const std::int64_t t : r.pendingTimes) {
        if (t >= 0 && t < engine.horizon()) {
            throw WindowEngineError("resident CUDA left a candidate inside the terminal horizon");
        }
    }
}

ResidentSessionRequest sessionRequest(const WindowEngine& engine, ModelTime dMin,
                                      std::span<const JorvEvent> staged, std::uint64_t base) {
    ResidentSessionRequest r;
    r.neuron = engine.defaultNeuron();
    r.firing = engine.defaultFiring();
    r.dMin = dMin;
    r.horizon = engine.horizon();
    r.masterSeed = engine.seed();
    r.stagedInputs = staged;
    r.sequenceBase = base;
    return r;
}

}  // namespace

void CudaWindowBackend::throwIfPoisoned() const {
    if (state_->poisoned != 0) {
        throw WindowEngineError(kResidentSessionPoisoned);
    }
}

void CudaWindowBackend::checkPoison(const WindowEngine& engine) {
    CudaDeviceState& s = *state_;
    if (s.poisoned == 0) {
        return;
    }
    if (engine.windowCount() != 0 || !engine.fireRecords().empty()) {
        throw WindowEngineError(kResidentSessionPoisoned);
    }
    s.poisoned = 0;
    s.sessionOpen = 0;
    s.fresh = 1;
    s.drainedFireSegments.clear();
}

WindowCounters CudaWindowBackend::sessionCounters() const {
    const std::uint64_t* m = state_->sessionMetrics;
    return {m[0], m[1], m[2], m[3], m[4]};
}

bool CudaWindowBackend::advanceResident(WindowEngine& engine, std::int64_t) {
    checkPoison(engine);
    CudaDeviceState& s = *state_;
    IWindowCommit* commit = engine.commitHook();
    // One object behind both hooks: compared as the most derived objects, not as their two bases.
    const bool hooked =
        commit != nullptr && engine.observerHook() != nullptr &&
        dynamic_cast<const void*>(commit) == dynamic_cast<const void*>(engine.observerHook()) &&
        commit->supportsResidentCommit();
    if (engine.windowCount() != 0 || !engine.fireRecords().empty() || engine.prepareHook() != nullptr ||
        (commit != nullptr && !hooked) || (engine.observerHook() != nullptr && !hooked) ||
        !engine.observerEvents().empty() || !qualifiesResident(engine.graph())) {
        return false;
    }
    const SynapseGraph& graph = engine.graph();
    const ModelTime dMin = *graph.dMin();
    const ModelTime horizon = engine.horizon();
    if (horizon % dMin != 0) {
        return false;
    }

    IEventStore& store = engine.store();
    std::vector<JorvEvent> staged;
    const std::uint64_t per = handlesPerWindow(graph);
    if (engine.externalInput() && !copyStagedInputs(store, horizon, per, staged)) {
        return false;
    }

    std::uint64_t base = kNoSequenceBase;
    std::uint64_t total = 0;
    if (s.compactFinalization != 0 || hooked) {
        total = reservationFor(static_cast<std::uint64_t>(horizon / dMin), per);
        base = store.nextSequence();
    }
    Cuda::prepareResidentArena(runtime_, s, graph);
    ResidentSessionRequest request = sessionRequest(engine, dMin, staged, base);
    request.downloadEverything = s.compactFinalization == 0;
    request.hooked = hooked;
    request.end = horizon;
    // Once the device ran, a failure must not leave a session that a later materialization would
    // write over the engine: the host state stays authoritative.
    try {
        ResidentSessionResult r = runResidentSession(*this, graph, request);
        if (!r.ok) {
            throw WindowEngineError("resident CUDA terminal capacity exceeded");
        }
        if (s.compactFinalization == 0) {
            checkStateImage(engine, r);
        }
        if (total > 0 && store.reserveSequence(total) != base) {
            throw WindowEngineError("resident CUDA sequence reservation changed concurrently");
        }
        if (hooked) {
            replayThroughHook(*commit, graph, r.fires, dMin, horizon, base, per);
        }
        if (s.compactFinalization != 0) {
            engine.importResident({.counters = r.metrics});
            return true;
        }
        installCanonicalResult(engine, r, dMin);
        return true;
    } catch (...) {
        s.fresh = 1;
        s.sessionOpen = 0;
        throw;
    }
}

bool CudaWindowBackend::advanceResidentStreaming(WindowEngine& engine, std::int64_t until) {
    checkPoison(engine);
    CudaDeviceState& s = *state_;
    if (s.compactFinalization == 0 || until <= 0 || until > engine.horizon() ||
        engine.prepareHook() != nullptr || engine.commitHook() != nullptr ||
        engine.observerHook() != nullptr || !engine.observerEvents().empty() ||
        !qualifiesResident(engine.graph())) {
        return false;
    }
    ModelTime from = 0;
    if (s.sessionOpen != 0) {
        from = s.sessionEnd;
        if (until == from) {
            return true;
        }
        if (until < from) {
            return false;
        }
    }
    const SynapseGraph& graph = engine.graph();
    const ModelTime dMin = *graph.dMin();
    if (from % dMin != 0 || until % dMin != 0 ||
        (s.sessionOpen == 0 && (engine.windowCount() != 0 || !engine.fireRecords().empty()))) {
        return false;
    }

    IEventStore& store = engine.store();
    const std::vector<std::uint8_t> saved = store.saveCheckpoint();
    std::vector<JorvEvent> staged;
    const std::uint64_t per = handlesPerWindow(graph);
    if (!drainInputs(store, until, staged, saved) || staged.size() > per) {
        if (!restoreStore(store, saved)) {
            throw WindowEngineError("resident CUDA could not restore an unsupported input queue");
        }
        return false;
    }
    std::uint64_t total = 0;
    try {
        total = reservationFor(static_cast<std::uint64_t>((until - from) / dMin), per);
    } catch (...) {
        restoreStore(store, saved);
        throw;
    }
    const std::uint64_t base = store.nextSequence();

    const bool wasOpen = s.sessionOpen != 0;
    try {
        Cuda::prepareResidentArena(runtime_, s, graph);
        ResidentSessionRequest request = sessionRequest(engine, dMin, staged, base);
        request.start = from;
        request.end = until;
        request.continuation = wasOpen;
        request.streaming = true;
        ResidentSessionResult r = runResidentSession(*this, graph, request);
        if (!r.ok) {
            throw WindowEngineError("resident CUDA streaming capacity exceeded");
        }
        if (s.sessionOpen == 0 || s.sessionEnd != until) {
            throw WindowEngineError("resident CUDA session did not reach its boundary");
        }
        if (total > 0 && store.reserveSequence(total) != base) {
            throw WindowEngineError("resident CUDA sequence reservation changed concurrently");
        }
        if (!r.fires.empty()) {
            s.drainedFireSegments.push_back(
                std::make_shared<const std::vector<FireRecord>>(std::move(r.fires)));
        }
        engine.importResident({.counters = sessionCounters()});
        return true;
    } catch (...) {
        const bool restored = restoreStore(store, saved);
        if (wasOpen || !restored) {
            s.poisoned = 1;
        } else {
            s.sessionOpen = 0;
            s.fresh = 1;
            s.drainedFireSegments.clear();
        }
        throw;
    }
}

}  // namespace Trelvik::Core::Jorv
