// CudaWindowBackend::materializeResident: hands a compact or streaming session's device state back to
// the host engine and closes the session.

#include <algorithm>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/resident_session.hpp"

namespace Trelvik::Core::Jorv {

namespace {

using Cuda::checkCuda;
using Cuda::CopyKind;

template <typename T>
void download(Cuda::DeviceRuntime& runtime, T* host, const T* device, std::uint64_t count, const char* step) {
    checkCuda(runtime, runtime.copy(host, device, count * sizeof(T), CopyKind::DeviceToHost), step);
}

template <typename T>
T readWord(Cuda::DeviceRuntime& runtime, const T* device, const char* step) {
    T value{};
    download(runtime, &value, device, 1, step);
    return value;
}

bool fireLess(const FireRecord& a, const FireRecord& b) {
    return a.time != b.time ? a.time < b.time : a.neuron < b.neuron;
}

}  // namespace

bool CudaWindowBackend::materializeResident(WindowEngine& engine) {
    checkPoison(engine);
    CudaDeviceState& s = *state_;
    if (s.fresh != 0 || s.states == nullptr) {
        return false;
    }
    const std::uint64_t n = s.nodeCount;
    if (engine.states().size() != n || engine.candidates().size() != n) {
        throw WindowEngineError("resident CUDA materialization graph mismatch");
    }
    std::uint64_t fires = 0;
    std::uint64_t queued = 0;
    std::uint64_t metrics[Cuda::ResidentMetric::kCount] = {};
    if (s.fireCount != nullptr) {
        fires = readWord(runtime_, s.fireCount, "materialize resident fire count");
    }
    if (s.currentQueueCount != nullptr) {
        queued = readWord(runtime_, s.currentQueueCount, "materialize resident queue count");
    }
    if (s.deviceMetrics != nullptr) {
        download(runtime_, metrics, s.deviceMetrics, Cuda::ResidentMetric::kCount,
                 "materialize resident metrics");
    }
    // The queue holds as many arrivals as the live synapses allow, whatever else the graph holds.
    const std::uint64_t queueCapacity = n + engine.graph().outgoingEdgeIds().size() / 2;
    if (fires > s.fireSegmentCapacity || queued > queueCapacity ||
        (queued > 0 && s.currentQueue == nullptr)) {
        throw WindowEngineError("resident CUDA materialization capacity exceeded");
    }
    using namespace Cuda::ResidentMetric;
    s.retainedFireCount = fires;
    s.sessionMetrics[1] = metrics[kArrivals] + metrics[kCandidates];
    s.sessionMetrics[2] = metrics[kProcessed];
    s.sessionMetrics[3] = metrics[kEvaluated];
    s.sessionMetrics[4] = metrics[kAccepted];

    std::vector<Kernel::State> states(n);
    std::vector<std::uint64_t> randomStates(n);
    std::vector<std::int64_t> pendingTimes(n);
    std::vector<double> pendingBounds(n);
    std::vector<FireRecord> retained(fires);
    std::vector<Cuda::ShardArrival> arrivals(queued);
    download(runtime_, states.data(), s.states, n, "materialize resident states");
    download(runtime_, randomStates.data(), s.randomStates, n, "materialize resident RNG");
    download(runtime_, pendingTimes.data(), s.pendingTimes, n, "materialize resident pending times");
    download(runtime_, pendingBounds.data(), s.pendingBounds, n, "materialize resident pending bounds");
    static_assert(sizeof(FireRecord) == sizeof(Cuda::DeviceFire));
    checkCuda(
        runtime_,
        runtime_.copy(retained.data(), s.fireSegment, fires * sizeof(FireRecord), CopyKind::DeviceToHost),
        "materialize resident fire log");
    download(runtime_, arrivals.data(), s.currentQueue, queued, "materialize resident future queue");

    std::vector<FireRecord> log;
    for (const auto& segment : s.drainedFireSegments) {
        log.insert(log.end(), segment->begin(), segment->end());
    }
    log.insert(log.end(), retained.begin(), retained.end());
    std::stable_sort(log.begin(), log.end(), fireLess);
    ResidentImport result;
    result.states = std::move(states);
    result.streamStates = std::move(randomStates);
    result.fires = std::move(log);
    result.firesSorted = true;
    result.counters = sessionCounters();
    engine.importResident(std::move(result));

    // The device consumed everything the store held before the session's end (a whole-horizon run put
    // its staged inputs back, a streaming run already drained them): drop it, so the host never runs an
    // input twice.
    std::vector<JorvEvent> consumed;
    ModelTime windowStart = 0;
    ModelTime windowEnd = 0;
    while (engine.store().nextWindow(s.sessionEnd, consumed, windowStart, windowEnd)) {
    }
    const std::span<const EdgeId> edgeIds = engine.graph().outgoingEdgeIds();
    std::vector<JorvEvent> future;
    future.reserve(arrivals.size());
    for (const Cuda::ShardArrival& a : arrivals) {
        future.push_back(futureEventOf(a, edgeIds));
    }
    std::sort(future.begin(), future.end(),
              [](const JorvEvent& a, const JorvEvent& b) { return a.handle < b.handle; });
    for (const JorvEvent& e : future) {
        engine.store().insertReserved(e);
    }
    // Each pending candidate goes back into the store as its kind-1 event, so the host fires it on time;
    // the candidate event the engine stored before the session is cancelled on the way.
    for (NodeId i = 0; i < n; ++i) {
        engine.rescheduleCandidate(i, pendingTimes[i], pendingBounds[i]);
    }

    s.stats.stateDownloadBytes += (fires + 2 * queued + 3 * n) * 24 + 56;
    s.fresh = 1;
    s.drainedFireSegments.clear();
    s.sessionOpen = 0;
    return true;
}

}  // namespace Trelvik::Core::Jorv
