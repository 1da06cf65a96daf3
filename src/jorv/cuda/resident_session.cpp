/*
 * Runs one resident session call from the host side: it checks the request and graph, sizes the
 * device memory, loads or resumes the network there, and then steps through windows of d_min until
 * the segment ends. Inside a window, the current queue's arrivals drive the neurons, and the
 * spikes that result fill the next queue; the two queues then swap roles. The kernel arguments are
 * the shared state of all steps, so their pointers and scalars must be right before each launch.
 * Capacities are tested in the finalizers, after the windows have run, which avoids reading
 * counters back inside the loop.
 */
#include "jorv/cuda/resident_session.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/check_cuda.hpp"
#include "jorv/cuda/resident_arena.hpp"

namespace Trelvik::Core::Jorv {

namespace {

using Cuda::checkCuda;
using Cuda::CopyKind;
using Cuda::DeviceFire;
using Cuda::DeviceRuntime;
using Cuda::LaunchGeometry;
using Cuda::ResidentArenaLayout;
using Cuda::ResidentKernelArguments;
using Cuda::ShardArrival;

// Fires are downloaded as raw bytes straight into a vector of FireRecord, so both record types
// must agree in size and field offsets. A change to either type has to be mirrored in the other.
static_assert(sizeof(FireRecord) == sizeof(DeviceFire) && std::is_trivially_copyable_v<FireRecord>);
static_assert(offsetof(FireRecord, neuron) == offsetof(DeviceFire, neuron) &&
              offsetof(FireRecord, cause) == offsetof(DeviceFire, cause));

constexpr std::uint64_t kArrivalBytes = sizeof(ShardArrival);
constexpr std::uint64_t kFireBytes = sizeof(DeviceFire);

// Rounds up so that every item gets a thread. If a block held 256 threads, 257 items would give
// (257 + 255) / 256 = 2 blocks. Zero items would give zero blocks, which is raised to one so that
// the grid is never empty.
LaunchGeometry gridFor(std::uint64_t items) {
    const std::uint64_t blocks =
        (items + Cuda::kResidentThreadsPerBlock - 1) / Cuda::kResidentThreadsPerBlock;
    return {static_cast<std::uint32_t>(std::max<std::uint64_t>(blocks, 1)), Cuda::kResidentThreadsPerBlock};
}

// For the queue bookkeeping steps that run once per window rather than once per item.
constexpr LaunchGeometry kOneThread{1, 1};

// The network as the device holds it, built and checked on the host.
struct HostNetwork {
    // Taken unchanged from the graph's outgoing offsets; targets and values below are parallel
    // arrays in the same edge order.
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> targets;
    // Signed weights: an inhibitory synapse of weight 0.5 is stored as -0.5, so no separate flag
    // is uploaded.
    std::vector<double> values;
    std::vector<std::uint64_t> randomStates;
};

// Lives for a single call. What must outlast it for a continuation is written to state_, while the
// window counter, staged inputs and kernel arguments are rebuilt by each call. The four references
// are borrowed and must outlive the object.
class ResidentSession {
public:
    ResidentSession(DeviceRuntime& runtime, CudaDeviceState& state, const SynapseGraph& graph,
                    const ResidentSessionRequest& request)
        : runtime_(runtime), state_(state), graph_(graph), request_(request) {}

    ResidentSessionResult run();

private:
    void validate();
    HostNetwork buildNetwork() const;
    void prepareCapacities();
    void stageInputs();
    void initializeFresh(const HostNetwork& network);
    void resumeContinuation();
    void runWindow(std::int64_t w);
    void emitDeliveries();
    void finalizeStreaming(ResidentSessionResult& result);
    void finalizeSession(ResidentSessionResult& result);
    std::vector<JorvEvent> downloadFutureEvents(std::uint64_t count);

    void upload(void* device, const void* host, std::uint64_t bytes, const char* step);
    void download(void* host, const void* device, std::uint64_t bytes, const char* step);
    void clear(void* device, std::uint64_t bytes, const char* step);
    template <typename Launch>
    void launch(Launch launchKernel, LaunchGeometry geometry, const char* step);
    template <typename T>
    T read(const T* device, const char* step);

    DeviceRuntime& runtime_;
    CudaDeviceState& state_;
    const SynapseGraph& graph_;
    const ResidentSessionRequest& request_;

    std::uint64_t n_ = 0;
    std::int64_t segmentEnd_ = 0;  // G
    ResidentArenaLayout layout_;
    // Passed to every resident kernel. The current and next queue pointers, with their counts,
    // trade places after each window, so they say which buffer is live.
    ResidentKernelArguments args_;
    std::vector<ShardArrival> staged_;
    std::uint64_t nextStaged_ = 0;  // the first staged arrival not yet uploaded
    // The sequence base of the window being run; only read back by the device where it was reserved.
    std::uint64_t base_ = kNoSequenceBase;
    std::uint64_t windows_ = 0;
};

void ResidentSession::upload(void* device, const void* host, std::uint64_t bytes, const char* step) {
    checkCuda(runtime_, runtime_.copy(device, host, bytes, CopyKind::HostToDevice), step);
}

void ResidentSession::download(void* host, const void* device, std::uint64_t bytes, const char* step) {
    checkCuda(runtime_, runtime_.copy(host, device, bytes, CopyKind::DeviceToHost), step);
}

void ResidentSession::clear(void* device, std::uint64_t bytes, const char* step) {
    checkCuda(runtime_, runtime_.fill(device, 0, bytes), step);
}

// The launch functions return nothing, so a failure has to be fetched from lastError() right after
// the call. The kernel is given args_ as it stands at that moment; set windowEnd, stagedCount and
// the queue pointers beforehand.
template <typename Launch>
void ResidentSession::launch(Launch launchKernel, LaunchGeometry geometry, const char* step) {
    (runtime_.*launchKernel)(geometry, args_);
    checkCuda(runtime_, runtime_.lastError(), step);
}

template <typename T>
T ResidentSession::read(const T* device, const char* step) {
    T value{};
    download(&value, device, sizeof(T), step);
    return value;
}

// Sets n_ and segmentEnd_, on which the later steps depend, so it must run first. The horizon is
// compared with the maximum minus d_min, because adding d_min to the horizon could itself
// overflow; the earlier test that d_min is positive keeps the subtraction in range.
void ResidentSession::validate() {
    const ResidentSessionRequest& r = request_;
    n_ = graph_.nodeCount();
    // Deliveries land up to d_min past the horizon, so that time must still be representable.
    if (n_ == 0 || graph_.outgoingEdges(0).empty() || r.dMin <= 0 || r.horizon <= 0 ||
        r.horizon > std::numeric_limits<std::int64_t>::max() - r.dMin) {
        throw WindowEngineError("invalid resident recurrence dimensions");
    }
    segmentEnd_ = r.end < 0 ? r.horizon : r.end;
    // Both ends must lie on window boundaries. With d_min 10, the segment 20 to 50 passes and runs
    // the windows starting at 20, 30 and 40, while 20 to 45 is refused because 45 % 10 is 5. When
    // the end defaults to the horizon, the horizon must be a multiple too.
    if (r.start < 0 || r.start >= segmentEnd_ || segmentEnd_ > r.horizon || r.start % r.dMin != 0 ||
        segmentEnd_ % r.dMin != 0) {
        throw WindowEngineError("invalid resident recurrence segment");
    }
    // A continuation has to start exactly where the recorded session stopped and keep its horizon,
    // seed, neuron count and d_min, since the state on the device was produced under those values.
    if (r.continuation &&
        (state_.sessionOpen == 0 || state_.sessionEnd != r.start || state_.horizon != r.horizon ||
         state_.masterSeed != r.masterSeed || state_.nodeCount != n_ || state_.dMin != r.dMin)) {
        throw WindowEngineError("resident CUDA session does not match continuation");
    }
}

// Also called for a continuation, where the arrays are not uploaded but the edge checks still
// apply. Edges are visited in outgoingEdgeIds() order, so a position in targets and values is also
// a position in that id list, which futureEventOf() uses to get back to the EdgeId.
HostNetwork ResidentSession::buildNetwork() const {
    const std::span<const EdgeId> ids = graph_.outgoingEdgeIds();
    if (ids.empty()) {
        throw WindowEngineError("resident recurrence requires at least one edge");
    }
    HostNetwork network;
    const std::span<const std::uint64_t> offsets = graph_.outgoingOffsets();
    network.offsets.assign(offsets.begin(), offsets.end());
    network.targets.reserve(ids.size());
    network.values.reserve(ids.size());
    for (const EdgeId id : ids) {
        const Synapse& s = graph_.synapse(id);
        if (!s.enabled || s.delay != request_.dMin) {
            throw WindowEngineError("resident recurrence requires enabled d_min edges");
        }
        network.targets.push_back(s.target);
        network.values.push_back(s.inhibitory ? -static_cast<double>(s.weight)
                                              : static_cast<double>(s.weight));
    }
    network.randomStates.resize(n_);
    for (NodeId i = 0; i < n_; ++i) {
        // Each neuron's starting random state is derived from the master seed and its own index.
        network.randomStates[i] = spontaneousSeed(request_.masterSeed, i);
    }
    return network;
}

// Sizes and binds the device memory. The order matters: the arena arguments replace args_ as a
// whole, so the fire segment and the scalar parameters can be filled in only after them.
void ResidentSession::prepareCapacities() {
    const ResidentSessionRequest& r = request_;
    // A streaming call hands over its fires at the end, so its log covers just the segment; the
    // other modes size the log for the whole horizon.
    const std::int64_t span = r.streaming ? segmentEnd_ - r.start : r.horizon;
    if (span <= 0) {
        throw WindowEngineError("invalid fire-log horizon");
    }
    // Rounds a partial window up: a span of 25 with d_min 10 gives 2 + 1 = 3 windows. That can
    // occur when an explicit end is aligned but the horizon is not.
    const auto windowsInSpan = static_cast<std::uint64_t>(span / r.dMin + (span % r.dMin != 0 ? 1 : 0));
    std::uint64_t fireCapacity = 0;
    std::uint64_t fireBytes = 0;
    // Room for eight fires per neuron and window, so 1000 neurons over 3 windows get 24000
    // records. The first test protects the plain product 8 * windowsInSpan, which is evaluated
    // before the checked multiplication sees it. The byte size is computed just to prove that it
    // fits in 64 bits.
    if (windowsInSpan > (~std::uint64_t{0}) / 8 ||
        __builtin_mul_overflow(n_, 8 * windowsInSpan, &fireCapacity) ||
        __builtin_mul_overflow(fireCapacity, kFireBytes, &fireBytes)) {
        throw WindowEngineError("resident CUDA fire-log capacity overflow");
    }
    layout_ = Cuda::residentArenaLayout(n_, graph_.outgoingEdgeIds().size());
    void* arena = Cuda::ensureResidentArena(runtime_, state_, layout_.bytes);
    args_ = Cuda::residentArenaArguments(arena, layout_);
    // Records the arena addresses in the backend state, where they remain reachable after this
    // session object is gone.
    state_.states = args_.states;
    state_.randomStates = args_.randomStates;
    state_.pendingTimes = args_.pendingTimes;
    state_.pendingBounds = args_.pendingBounds;
    state_.fireCount = args_.fireCount;
    state_.spikeCounts = args_.spikeCounts;
    state_.deviceMetrics = args_.metrics;
    state_.nodeCount = n_;
    state_.dMin = r.dMin;
    // Leaves the buffer in state_.fireSegment, so the argument below must be read after this call.
    Cuda::ensureFireSegment(runtime_, state_, fireCapacity);
    args_.fireSegment = state_.fireSegment;
    args_.fireCapacity = fireCapacity;
    args_.horizon = r.horizon;
    args_.dMin = r.dMin;
    args_.neuron = r.neuron;
    args_.firing = r.firing;
}

// Checked before the device is touched, so a refused input leaves the device as it was.
void ResidentSession::stageInputs() {
    staged_.reserve(request_.stagedInputs.size());
    std::uint64_t next = 0;
    for (const JorvEvent& e : request_.stagedInputs) {
        if (e.kind != EventKind::kSensoryInput && e.kind != EventKind::kPerturbation) {
            throw WindowEngineError("resident CUDA initial input must be sensory or perturbation");
        }
        // The segment is half open: an input at exactly segmentEnd_ belongs to the next call.
        if (e.target >= n_ || e.time < request_.start || e.time >= segmentEnd_) {
            throw WindowEngineError("resident CUDA input must target a neuron before the horizon");
        }
        staged_.push_back({e.handle, e.source, e.target, e.edge, e.time, e.value});
        // Tracks one past the highest handle. Inputs with handles 0 to 4 give a base of 5, and no
        // inputs give 0; an explicit sequence base takes precedence.
        next = std::max(next, e.handle + 1);
    }
    base_ = request_.sequenceBase == kNoSequenceBase ? next : request_.sequenceBase;
    // Inputs that compare equal keep their order from the request. runWindow() later consumes this
    // list from front to back.
    std::stable_sort(staged_.begin(), staged_.end(), Cuda::ShardArrivalLess{});
    if (staged_.size() > layout_.queueCapacity) {
        throw WindowEngineError("resident CUDA initial input exceeds queue capacity");
    }
}

// Loads a new session onto the device. Per-neuron spike counts and metrics are zeroed here and not
// in resumeContinuation(), so they carry on across the calls of one session, whereas the fire
// count and overflow flag start again in each call. If a step throws, sessionOpen stays 0 and
// validate() refuses a continuation.
void ResidentSession::initializeFresh(const HostNetwork& network) {
    // The device state is being replaced: until this call completes no session is open.
    state_.sessionOpen = 0;
    state_.retainedFireCount = 0;
    state_.drainedFireSegments.clear();
    std::fill(std::begin(state_.sessionMetrics), std::end(state_.sessionMetrics), 0);
    state_.currentQueue = args_.currentQueue;
    state_.currentQueueCount = args_.currentCount;
    const std::uint64_t word = sizeof(std::uint64_t);
    // The kernels see the network through pointers to const; the casts here let the host fill
    // those arrays once.
    upload(const_cast<std::uint64_t*>(args_.csrOffsets), network.offsets.data(),
           network.offsets.size() * word, "upload resident CSR offsets");
    upload(const_cast<std::uint64_t*>(args_.csrTargets), network.targets.data(),
           network.targets.size() * word, "upload resident targets");
    upload(const_cast<double*>(args_.csrValues), network.values.data(),
           network.values.size() * sizeof(double), "upload resident values");
    upload(args_.randomStates, network.randomStates.data(), n_ * word, "upload resident RNG");
    clear(args_.fireCount, word, "clear resident spikes");
    clear(args_.spikeCounts, n_ * word, "clear resident per-neuron spike counts");
    clear(args_.overflow, sizeof(std::uint32_t), "clear resident fire overflow");
    clear(args_.metrics, Cuda::ResidentMetric::kCount * word, "clear resident metrics");
    launch(&DeviceRuntime::launchInitializeResidentNeurons, gridFor(n_), "launch resident initialization");
    checkCuda(runtime_, runtime_.synchronise(), "synchronise resident initialization");
}

// Works out which of the two buffers holds the pending arrivals. Fresh arguments always name the
// arena's first queue as current, but after an odd number of windows the live one is the second. A
// saved pointer that matches neither means the arena no longer holds the queue.
void ResidentSession::resumeContinuation() {
    const ShardArrival* queueA = args_.currentQueue;
    const ShardArrival* queueB = args_.nextQueue;
    if (state_.currentQueue != queueA && state_.currentQueue != queueB) {
        throw WindowEngineError("resident CUDA queue identity was lost");
    }
    // Queue and count must swap together, or a count would describe the wrong buffer.
    if (state_.currentQueue == queueB) {
        std::swap(args_.currentQueue, args_.nextQueue);
        std::swap(args_.currentCount, args_.nextCount);
    }
    clear(args_.fireCount, sizeof(std::uint64_t), "clear resident segment spikes");
    clear(args_.overflow, sizeof(std::uint32_t), "clear resident segment fire overflow");
}

// Runs one window [w, w + d_min): merge the inputs that are due, process the neurons, emit
// deliveries into the next queue, swap. The steps are issued without reading any result back.
void ResidentSession::runWindow(std::int64_t w) {
    if (request_.sequenceBase != kNoSequenceBase) {
        upload(args_.sequenceBase, &base_, sizeof base_, "upload resident window sequence base");
    }
    const std::int64_t windowEnd = w + request_.dMin;
    // Finds the end of the due inputs, starting at the first one not yet uploaded. Stopping at the
    // first later time is enough only while staged_ is ordered by time.
    const auto due = std::find_if(staged_.begin() + static_cast<std::ptrdiff_t>(nextStaged_), staged_.end(),
                                  [windowEnd](const ShardArrival& a) { return a.time >= windowEnd; });
    const auto dueCount = static_cast<std::uint64_t>(due - staged_.begin()) - nextStaged_;
    if (dueCount > 0) {
        upload(args_.stagingBucket, staged_.data() + nextStaged_, dueCount * kArrivalBytes,
               "upload resident sensory bucket");
        state_.stats.residentUploadBytes += dueCount * kArrivalBytes;
        nextStaged_ += dueCount;
        args_.stagedCount = dueCount;
        // The sort below spans the whole queue capacity, not just the live entries, so leftovers
        // past the live count are invalidated first. Space is then reserved before the parallel
        // append writes into it.
        launch(&DeviceRuntime::launchInvalidateResidentTail, gridFor(layout_.queueCapacity),
               "invalidate resident queue tail");
        launch(&DeviceRuntime::launchReserveResidentInputs, kOneThread, "reserve resident sensory bucket");
        launch(&DeviceRuntime::launchAppendResidentInputs, gridFor(dueCount),
               "append resident sensory bucket");
        checkCuda(runtime_, runtime_.sortArrivals(args_.currentQueue, layout_.queueCapacity),
                  "sort resident queue");
        // Back to zero so that later launches do not see this bucket as still waiting.
        args_.stagedCount = 0;
    }
    args_.windowEnd = windowEnd;
    // Covers the full capacity because the host does not know how many arrivals are live.
    launch(&DeviceRuntime::launchConvertResidentEvents, gridFor(layout_.queueCapacity),
           "convert resident bucket");
    launch(&DeviceRuntime::launchProcessResidentWindow, gridFor(n_), "process resident window");
    emitDeliveries();
    windows_ += 1;
    // Each window owns a block of queueCapacity handles, however few it uses. With base 100 and
    // capacity 50, the windows start at 100, 150 and 200.
    base_ += layout_.queueCapacity;
    // The deliveries just emitted become the input of the next window, and the consumed queue
    // becomes the one to overwrite.
    std::swap(args_.currentQueue, args_.nextQueue);
    std::swap(args_.currentCount, args_.nextCount);
}

// Turns the window's spikes into the next queue in two passes: count first, then write at offsets
// computed from the counts. This lets the emitting threads work in parallel on places fixed in
// advance. The counts are cleared before counting and the cursors before emitting, since both
// still hold the previous window's values.
void ResidentSession::emitDeliveries() {
    const std::uint64_t bytes = n_ * sizeof(std::uint64_t);
    launch(&DeviceRuntime::launchCountResidentFanout, gridFor(n_), "count resident fan-out");
    clear(args_.targetCounts, bytes, "clear resident target counts");
    launch(&DeviceRuntime::launchCountResidentTargets, gridFor(n_), "count resident targets");
    // An exclusive scan gives each neuron the sum of the counts before it: fan-outs 2, 0, 3 become
    // offsets 0, 2, 2.
    checkCuda(runtime_, runtime_.exclusiveScan(args_.fanoutCounts, n_, args_.fanoutOffsets),
              "scan resident fan-out offsets");
    checkCuda(runtime_, runtime_.exclusiveScan(args_.targetCounts, n_, args_.targetOffsets),
              "scan resident target offsets");
    clear(args_.targetCursors, bytes, "clear resident target cursors");
    launch(&DeviceRuntime::launchEmitResidentFanout, gridFor(n_), "emit resident fan-out");
    launch(&DeviceRuntime::launchFinishResidentQueue, kOneThread, "finish resident queue");
    launch(&DeviceRuntime::launchSortResidentTargetSegments, gridFor(n_), "sort resident target segments");
}

// Ends a streaming segment by draining its fires, while neuron state and the pending queue stay on
// the device for the next segment.
void ResidentSession::finalizeStreaming(ResidentSessionResult& result) {
    const auto fires = read(args_.fireCount, "check resident streaming spike count");
    const auto queued = read(args_.currentCount, "check resident streaming queue count");
    const auto overflow = read(args_.overflow, "check resident streaming overflow");
    // Two 8-byte counts and the 4-byte overflow flag.
    state_.stats.controlDownloadBytes += 20;
    result.ok = overflow == 0 && fires <= args_.fireCapacity && queued <= layout_.queueCapacity;
    result.spikeCount = fires;
    const std::uint64_t* m = state_.sessionMetrics;
    result.metrics = {m[0], m[1], m[2], m[3], m[4]};
    if (result.ok && fires > 0) {
        // Sorted on the device before the copy, so the host receives the fires already in order.
        checkCuda(runtime_, runtime_.sortFires(args_.fireSegment, fires), "sort resident fire segment");
        result.fires.resize(fires);
        download(result.fires.data(), args_.fireSegment, fires * kFireBytes, "drain resident fire segment");
        state_.stats.compactDownloadBytes += fires * kFireBytes;
    }
    // Reset even when the segment failed, in which case its fires are not returned.
    clear(args_.fireCount, sizeof(std::uint64_t), "reset drained resident fire count");
    clear(args_.overflow, sizeof(std::uint32_t), "reset drained resident fire overflow");
    state_.fresh = 0;
}

void ResidentSession::finalizeSession(ResidentSessionResult& result) {
    BackendStats& stats = state_.stats;
    const bool everything = request_.downloadEverything;
    const auto fires = read(args_.fireCount, "download resident spikes");
    stats.controlDownloadBytes += 8;
    const auto overflow = read(args_.overflow, "download fire overflow");
    stats.controlDownloadBytes += 4;
    result.ok = fires <= args_.fireCapacity && overflow == 0;
    result.spikeCount = fires;
    // Fires left in the device log after this call; zero when the log overflowed, as its contents
    // are then incomplete.
    state_.retainedFireCount = result.ok ? fires : 0;

    if (result.ok && fires > 0) {
        checkCuda(runtime_, runtime_.sortFires(args_.fireSegment, fires), "sort resident fire segment");
        // Without a full download or a hook, the sorted fires stay in the device log and only
        // their number is reported.
        if (everything || request_.hooked) {
            result.fires.resize(fires);
            download(result.fires.data(), args_.fireSegment, fires * kFireBytes,
                     "download resident fire log");
            (everything ? stats.stateDownloadBytes : stats.compactDownloadBytes) += fires * kFireBytes;
        }
    }
    if (everything) {
        result.states.resize(n_);
        result.randomStates.resize(n_);
        result.pendingTimes.resize(n_);
        result.pendingBounds.resize(n_);
        download(result.states.data(), args_.states, n_ * sizeof(Kernel::State), "download resident states");
        download(result.randomStates.data(), args_.randomStates, n_ * 8, "download resident final RNG");
        download(result.pendingTimes.data(), args_.pendingTimes, n_ * 8, "download resident pending times");
        download(result.pendingBounds.data(), args_.pendingBounds, n_ * 8,
                 "download resident pending bounds");
        // The three 8-byte arrays account for 24 bytes per neuron and the state record is charged
        // as the other 48.
        stats.stateDownloadBytes += 72 * n_;
    }
    std::uint64_t m[Cuda::ResidentMetric::kCount] = {};
    download(m, args_.metrics, sizeof m, "download resident metrics");
    (everything ? stats.stateDownloadBytes : stats.controlDownloadBytes) += sizeof m;
    using namespace Cuda::ResidentMetric;
    // Arrivals and candidates both count as events, so 30 arrivals and 12 candidates give 42. The
    // window count comes from the host, the rest from the device.
    result.metrics = {windows_, m[kArrivals] + m[kCandidates], m[kProcessed], m[kEvaluated], m[kAccepted]};

    auto queued = read(args_.currentCount, "download resident future event count");
    stats.controlDownloadBytes += 8;
    // A count beyond the capacity cannot describe stored entries, so it is zeroed before it can
    // size a download or be recorded in the state.
    if (queued > layout_.queueCapacity) {
        result.ok = false;
        queued = 0;
    }
    if (everything && queued > 0) {
        result.futureEvents = downloadFutureEvents(queued);
    }
    state_.futureArrivalCount = queued;
    const WindowCounters& c = result.metrics;
    const std::uint64_t metrics[] = {c.windowCount, c.eventCount, c.processedCount, c.evaluatedCount,
                                     c.acceptedCount};
    std::copy(std::begin(metrics), std::end(metrics), state_.sessionMetrics);
    // Set only when this call has brought the full state to the host.
    state_.fresh = everything ? 1 : 0;
}

// Copies the live queue to the host. After the last swap in runWindow(), currentQueue is the one
// holding deliveries that no window has consumed.
std::vector<JorvEvent> ResidentSession::downloadFutureEvents(std::uint64_t count) {
    std::vector<ShardArrival> arrivals(count);
    download(arrivals.data(), args_.currentQueue, count * kArrivalBytes, "download resident future bucket");
    state_.stats.stateDownloadBytes += count * kArrivalBytes;
    const std::span<const EdgeId> edgeIds = graph_.outgoingEdgeIds();
    std::vector<JorvEvent> events;
    events.reserve(count);
    for (const ShardArrival& a : arrivals) {
        events.push_back(futureEventOf(a, edgeIds));
    }
    return events;
}

// Keeps the host-side checks ahead of the window loop and records the session as open only once
// the device has finished all windows.
ResidentSessionResult ResidentSession::run() {
    validate();
    const HostNetwork network = buildNetwork();
    prepareCapacities();
    stageInputs();
    if (request_.continuation) {
        resumeContinuation();
    } else {
        initializeFresh(network);
        // A fresh queue starts empty. A continuation must skip this, or the deliveries pending
        // from the previous segment would be lost.
        const std::uint64_t empty = 0;
        upload(args_.currentCount, &empty, sizeof empty, "upload resident input count");
    }
    upload(args_.sequenceBase, &base_, sizeof base_, "upload resident sequence base");
    state_.stats.residentUploadBytes += 16;

    // Compares with segmentEnd_ - d_min, so the last window ends exactly at the segment's end.
    for (std::int64_t w = request_.start; w <= segmentEnd_ - request_.dMin; w += request_.dMin) {
        runWindow(w);
    }
    // Waits for the queued work, so that a late device error surfaces before the session is
    // recorded as open.
    checkCuda(runtime_, runtime_.synchronise(), "synchronise resident recurrence");
    // The swaps changed which buffer is current; resumeContinuation() relies on this saved
    // pointer.
    state_.currentQueue = args_.currentQueue;
    state_.currentQueueCount = args_.currentCount;
    state_.sessionOpen = 1;
    state_.sessionEnd = segmentEnd_;
    state_.horizon = request_.horizon;
    state_.masterSeed = request_.masterSeed;
    state_.sessionMetrics[0] += windows_;

    ResidentSessionResult result;
    if (request_.streaming) {
        finalizeStreaming(result);
    } else {
        finalizeSession(result);
    }
    return result;
}

}  // namespace

JorvEvent futureEventOf(const ShardArrival& arrival, std::span<const EdgeId> csrEdgeIds) {
    JorvEvent e;
    e.time = arrival.time;
    e.handle = arrival.handle;
    e.kind = EventKind::kSynapticDelivery;
    e.source = arrival.source;
    e.target = arrival.target;
    // A position inside the table is translated, and anything beyond it is kept: with three ids,
    // position 1 becomes csrEdgeIds[1] while 7 stays 7.
    e.edge = arrival.edge < csrEdgeIds.size() ? csrEdgeIds[arrival.edge] : arrival.edge;
    e.value = arrival.value;
    return e;
}

// The session is a temporary that borrows its arguments; the returned result owns its vectors.
ResidentSessionResult runResidentSession(CudaWindowBackend& backend, const SynapseGraph& graph,
                                         const ResidentSessionRequest& request) {
    return ResidentSession(backend.runtime_, backend.deviceState(), graph, request).run();
}

}  // namespace Trelvik::Core::Jorv
