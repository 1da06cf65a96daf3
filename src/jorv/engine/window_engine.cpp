#include "jorv/engine/window_engine.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <typeinfo>
#include <utility>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/engine/kernel_event_conversion.hpp"
#include "jorv/events/bucket_event_store.hpp"
#include "jorv/events/radix_sort.hpp"
#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv/kernel/input_group_lanes.hpp"
#include "jorv/kernel/target_window_kernel.hpp"
#include "platform/parallel_chunks.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Fields compared one by one; `same` decides for the floating ones.
template <typename SameDouble>
bool neuronsMatch(const Kernel::Neuron& a, const Kernel::Neuron& b, SameDouble same) {
    return a.tau_m == b.tau_m && a.tau_a == b.tau_a && a.refractory == b.refractory &&
           same(a.adaptation_increment, b.adaptation_increment) &&
           same(a.adaptation_clearance, b.adaptation_clearance) && same(a.clearance_pulse, b.clearance_pulse) &&
           a.clearance_tau == b.clearance_tau && a.clearance_accumulation == b.clearance_accumulation &&
           same(a.coincidence_gain, b.coincidence_gain) && same(a.reset, b.reset) &&
           same(a.epsilon, b.epsilon) && a.absolute_refractory == b.absolute_refractory &&
           a.explicit_memory == b.explicit_memory;
}

template <typename SameDouble>
bool firingsMatch(const Kernel::Firing& a, const Kernel::Firing& b, SameDouble same) {
    return same(a.hazard, b.hazard) && same(a.hazard_beta, b.hazard_beta) && same(a.threshold, b.threshold) &&
           same(a.adaptation_coupling, b.adaptation_coupling) &&
           same(a.stochastic_scale, b.stochastic_scale) && same(a.max_hazard, b.max_hazard) &&
           a.deterministic == b.deterministic;
}

// By value, so a NaN field always differs.
constexpr auto kSameValue = [](double x, double y) { return x == y; };
// Bit for bit, so that one record may stand for every neuron's own (-0.0 and 0.0 differ here).
constexpr auto kSameBits = [](double x, double y) { return bitsOf(x) == bitsOf(y); };

bool sameNeuron(const Kernel::Neuron& a, const Kernel::Neuron& b) { return neuronsMatch(a, b, kSameValue); }
bool sameFiring(const Kernel::Firing& a, const Kernel::Firing& b) { return firingsMatch(a, b, kSameValue); }
bool identicalNeuron(const Kernel::Neuron& a, const Kernel::Neuron& b) { return neuronsMatch(a, b, kSameBits); }
bool identicalFiring(const Kernel::Firing& a, const Kernel::Firing& b) { return firingsMatch(a, b, kSameBits); }

// How many events (building works) or works (committing) ahead the window loops ask the cache for a
// target's records, which lie wherever its number, or for its stream the random context, puts them.
constexpr std::size_t kPrefetchAhead = 8;

// How many targets ahead the lanes' gathering asks for a target's records: it does little else per
// target, so the records of the next few would not arrive in time.
constexpr std::size_t kLanePrefetchAhead = 16;

// Targets the fused window gathers for the input-group lanes at a time: enough to fill the vectors
// many times over, few enough that their records stay in the first cache levels.
constexpr std::size_t kLaneChunk = 128;

// Across threads, the fewest targets in a chunk and the chunks aimed for per thread.
constexpr std::size_t kMinParallelChunk = 32;
constexpr std::size_t kChunksPerThread = 4;
// A window whose kernel ran ahead across threads stays there from this part of the fewest events that
// open a window across threads: the calling thread would run its kernel again, and committing it costs
// the threads only their share of the step that runs the next window's kernel. On 8 threads at 4,000
// cells, a quarter ran about 5% faster than the whole bound.
constexpr std::size_t kAheadWindowDivisor = 4;
constexpr std::size_t kCacheLine = 64;
// Event slots of all shards together that a window may take beyond twice its own events (40 MiB).
constexpr std::size_t kShardSlotBudget = std::size_t{1} << 20;


std::unique_ptr<IEventStore> storeFor(const SynapseGraph& graph, std::unique_ptr<IEventStore> given) {
    if (given) {
        return given;
    }
    const std::optional<ModelTime> dMin = graph.dMin();
    if (!dMin) {
        throw WindowEngineError("the graph has no d_min, so no window can be formed");
    }
    return std::make_unique<BucketEventStore>(*dMin, kDefaultBucketCount);
}

}  // namespace

std::uint64_t spontaneousSeed(std::uint64_t masterSeed, NodeId neuron) {
    return Runtime::deriveStreamSeed(masterSeed, kSpontaneousStream, neuron);
}

bool WindowEngine::parametersShared(std::span<const Kernel::Neuron> neurons,
                                    std::span<const Kernel::Firing> firings) {
    return std::all_of(neurons.begin(), neurons.end(),
                       [&](const Kernel::Neuron& p) { return identicalNeuron(p, neurons.front()); }) &&
           std::all_of(firings.begin(), firings.end(),
                       [&](const Kernel::Firing& f) { return identicalFiring(f, firings.front()); });
}

bool WindowEngine::parametersDiffer(std::span<const Kernel::Neuron> neurons, std::span<const Kernel::Firing> firings) {
    for (std::size_t i = 1; i < neurons.size(); ++i) {
        if (!sameNeuron(neurons[i], neurons[0])) {
            return true;
        }
    }
    for (std::size_t i = 1; i < firings.size(); ++i) {
        if (!sameFiring(firings[i], firings[0])) {
            return true;
        }
    }
    return false;
}

WindowEngine::WindowEngine(SynapseGraph graph, std::vector<Kernel::Neuron> neurons,
                           std::vector<Kernel::Firing> firings, std::uint64_t seed, ModelTime horizon,
                           std::unique_ptr<IEventStore> store)
    : graph_(std::move(graph)),
      defaultNeuron_(neurons.empty() ? Kernel::Neuron{} : neurons.front()),
      defaultFiring_(firings.empty() ? Kernel::Firing{} : firings.front()),
      neurons_(std::move(neurons)),
      firings_(std::move(firings)),
      seed_(seed),
      horizon_(horizon),
      random_(seed) {
    if (horizon_ < 1) {
        throw WindowEngineError("the window engine needs a positive horizon");
    }
    const std::uint64_t n = graph_.nodeCount();
    if (neurons_.size() != n || firings_.size() != n) {
        throw WindowEngineError("per-neuron parameter count does not match graph");
    }
    heterogeneous_ = parametersDiffer(neurons_, firings_);
    sharedParameters_ = parametersShared(neurons_, firings_);
    store_ = storeFor(graph_, std::move(store));
    states_.assign(n, Kernel::State{});
    candidates_.assign(n, PendingCandidate{});

    for (NodeId i = 0; i < n; ++i) {
        random_.stream(kSpontaneousStream, i);
    }
    random_.stream("stimulus", 0);
    random_.stream("synaptic_noise", 0);
    random_.stream("learning", 0);
    indexSpontaneousStreams();
    for (NodeId i = 0; i < n; ++i) {
        drawInitialCandidate(i, 0.0);
    }
}

void WindowEngine::indexSpontaneousStreams() {
    spontaneous_.load(random_, kSpontaneousStream, neurons_.size());
}

void WindowEngine::drawInitialCandidate(NodeId neuron, double bound) {
    std::uint64_t rng = spontaneous_.state(neuron);
    const Kernel::CandidateDraw draw =
        Kernel::drawCandidate(states_[neuron], neurons_[neuron], firings_[neuron], 0, horizon_, bound, rng);
    spontaneous_.advance(neuron, rng);
    rescheduleCandidate(neuron, draw.found ? draw.time : -1, draw.bound);
}

std::uint64_t WindowEngine::insert(const JorvEvent& event) {
    externalInput_ = true;
    return store_->insert(event);
}

void WindowEngine::reseedCandidates(std::span<const double> bounds) {
    if (bounds.size() != neurons_.size()) {
        throw WindowEngineError("initial modulation bounds do not match neurons");
    }
    if (counters_.windowCount != 0 || !fireLog_.empty()) {
        throw WindowEngineError("initial candidates can only be reseeded before run");
    }
    for (NodeId i = 0; i < neurons_.size(); ++i) {
        drawInitialCandidate(i, bounds[i]);
    }
}

void WindowEngine::rescheduleCandidate(NodeId neuron, ModelTime time, double bound) {
    static_cast<void>(candidates_.at(neuron));
    // Straight into the store: a candidate is not external input.
    storeCandidate(*store_, neuron, time, bound);
}

template <typename Store>
void WindowEngine::storeCandidate(Store& store, NodeId neuron, ModelTime time, double bound) {
    PendingCandidate& candidate = candidates_[neuron];
    const std::uint64_t previous = candidate.handle;
    candidate = {time, bound, kNoCauseHandle};
    candidate.handle = store.replaceCandidate(neuron, previous, time, bound);
}

void WindowEngine::adoptStoredCandidates() {
    std::vector<std::uint64_t> handles(candidates_.size());
    std::transform(candidates_.begin(), candidates_.end(), handles.begin(),
                   [](const PendingCandidate& c) { return c.handle; });
    store_->adoptCandidates(handles);
}

const std::vector<FireRecord>& WindowEngine::fireLog() const {
    if (!fireLogSorted_) {
        const auto before = [](const FireRecord& a, const FireRecord& b) {
            return a.time != b.time ? a.time < b.time : a.neuron < b.neuron;
        };
        // Equal to one stable sort of the whole log: the sorted prefix precedes the tail, and both the
        // tail's sort and the merge keep equal fires in their order.
        const auto tail = fireLog_.begin() + static_cast<std::ptrdiff_t>(fireLogSortedPrefix_);
        std::stable_sort(tail, fireLog_.end(), before);
        std::inplace_merge(fireLog_.begin(), tail, fireLog_.end(), before);
        fireLogSorted_ = true;
    }
    fireLogSortedPrefix_ = fireLog_.size();
    return fireLog_;
}

void WindowEngine::importResident(ResidentImport import) {
    const std::size_t n = neurons_.size();
    if (import.states && import.states->size() != n) {
        throw WindowEngineError("resident import does not hold one state per neuron");
    }
    if (import.streamStates && import.streamStates->size() != n) {
        throw WindowEngineError("resident import does not hold one stream state per neuron");
    }
    if (import.candidates && import.candidates->size() != n) {
        throw WindowEngineError("resident import does not hold one candidate per neuron");
    }
    if (import.states) {
        states_ = std::move(*import.states);
    }
    if (import.streamStates) {
        deferredStreamStates_ = std::move(*import.streamStates);
    }
    if (import.candidates) {
        candidates_ = std::move(*import.candidates);
    }
    if (import.fires) {
        fireLog_ = std::move(*import.fires);
        fireLogSorted_ = import.firesSorted;
        fireLogSortedPrefix_ = import.firesSorted ? fireLog_.size() : 0;
    }
    if (import.counters) {
        counters_ = *import.counters;
    }
    if (import.store) {
        store_ = std::move(import.store);
    }
    if (import.store || import.candidates) {
        adoptStoredCandidates();
    }
}

void WindowEngine::flushDeferredStreams() {
    for (std::size_t i = 0; i < deferredStreamStates_.size(); ++i) {
        spontaneous_.advance(i, deferredStreamStates_[i]);
    }
    deferredStreamStates_.clear();
}

void WindowEngine::setThreads(std::uint32_t threads, std::size_t fewestEvents) {
    if (threads == 0) {
        throw WindowEngineError("the window engine needs at least one thread");
    }
    threads_ = threads;
    parallelWindowEvents_ = std::max<std::size_t>(fewestEvents, 1);
}

void WindowEngine::setNamedEdgeGroupGain(std::string_view name, double gain) {
    graph_.setNamedEdgeGroupGain(name, gain);
}

bool WindowEngine::offerResident(IWindowBackend& backend, ModelTime until) {
    const bool plain = observerEvents_.empty() && !heterogeneous_;
    if (plain && until == horizon_ && counters_.windowCount == 0 && fireLog_.empty() &&
        backend.advanceResident(*this, until)) {
        return true;
    }
    if (plain && backend.advanceResidentStreaming(*this, until)) {
        return true;
    }
    backend.materializeResident(*this);
    flushDeferredStreams();
    return false;
}

void WindowEngine::advance(IWindowBackend& backend, ModelTime until) {
    if (offerResident(backend, until)) {
        return;
    }
    // A hook may remove the observer part-way through a window's fan-out.
    const ScheduledCallback onScheduled = [this](const JorvEvent& scheduled, std::uint64_t cause) {
        if (observer_ != nullptr) {
            observer_->observeScheduled(scheduled, cause);
        }
    };
    ModelTime windowStart = 0;
    ModelTime windowEnd = 0;
    while (true) {
        // Without hooks nothing sees the works, the results or the states the window started from (only
        // shadow runs for an observer read those), and nothing can set a hook before the next window.
        const bool hooked = prepare_ != nullptr || commit_ != nullptr || observer_ != nullptr;
        const bool fused = !hooked && typeid(backend) == typeid(CpuWindowBackend);
        auto* const sharded = fused && threads_ > 1 ? dynamic_cast<BucketEventStore*>(store_.get()) : nullptr;
        if (sharded != nullptr && drainedAhead_) {
            windowStart = aheadStart_;
            windowEnd = aheadEnd_;
            sampleBefore(windowStart);
            runDrainedWindow(*sharded, windowEnd, until);
            continue;
        }
        if (sharded != nullptr) {
            buildCsr();
            shardStore(*sharded);
            if (!sharded->openWindow(until, windowStart, windowEnd)) {
                break;
            }
            sampleBefore(windowStart);
            if (runsSharded(*sharded)) {
                runShardedWindow(*sharded, windowEnd, until);
            } else {
                takeWindowByTarget(*sharded);
                runFusedWindow(windowEnd);
            }
            continue;
        }
        auto* const bucket = fused ? dynamic_cast<BucketEventStore*>(store_.get()) : nullptr;
        if (bucket != nullptr) {
            if (!bucket->openWindow(until, windowStart, windowEnd)) {
                break;
            }
            sampleBefore(windowStart);
            takeWindowByTarget(*bucket);
            runFusedWindow(windowEnd);
            continue;
        }
        if (!store_->nextWindow(until, window_, windowStart, windowEnd)) {
            break;
        }
        if (fused) {
            sampleBefore(windowStart);
            sortWindowByTarget();
            runFusedWindow(windowEnd);
            continue;
        }
        sampleBefore(windowStart);
        preWindowStates_ = states_;
        sortWindowByTarget();
        buildWorks();
        results_.assign(works_.size(), Kernel::WindowResult{});
        if (prepare_ != nullptr) {
            prepare_->prepareWindow(windowStart, windowEnd, works_, graph_);
        }
        processWorks(backend, windowEnd);
        counters_.windowCount += 1;
        counters_.eventCount += window_.size();
        commitResults(observer_ != nullptr ? onScheduled : ScheduledCallback{});
        if (commit_ != nullptr) {
            commit_->commitWindow(windowStart, windowEnd, windowFires_, graph_);
        }
        if (observer_ != nullptr) {
            sampleInWindow(windowEnd);
        }
    }
    sampleBefore(until);
}

// The window's events grouped by target in ascending order, each target's in window order, as kernel
// events in windowEvents_; targetStarts_ holds where each target's run begins, and one past the last.
// The order comes from a stable sort of (target, position) keys; every target is checked first, so a
// target outside the graph fails the window before anything of it is built.
void WindowEngine::sortWindowByTarget() {
    const std::uint64_t n = neurons_.size();
    for (const JorvEvent& event : window_) {
        if (event.target >= n) {
            throw WindowEngineError("window event target lies outside the graph");
        }
    }
    const int positionBits = std::bit_width(window_.size());
    const int targetBits = std::bit_width(n);
    const bool packed = targetBits + positionBits < 64;
    const std::uint64_t positionMask = (std::uint64_t{1} << positionBits) - 1;
    targetOrder_.clear();
    for (std::size_t i = 0; i < window_.size(); ++i) {
        targetOrder_.push_back(packed ? window_[i].target << positionBits | i : i);
    }
    if (packed) {
        radixSortByKey(targetOrder_, sortScratch_, targetBits + positionBits,
                       [](std::uint64_t key) { return key; });
    } else {
        std::stable_sort(targetOrder_.begin(), targetOrder_.end(), [this](std::uint64_t a, std::uint64_t b) {
            return window_[a].target < window_[b].target;
        });
    }

    const auto eventAt = [&](std::size_t k) -> const JorvEvent& {
        const std::uint64_t key = targetOrder_[k];
        return window_[packed ? key & positionMask : key];
    };
    windowEvents_.resize(targetOrder_.size());
    targetStarts_.clear();
    windowTargets_.clear();
    for (std::size_t k = 0; k < targetOrder_.size(); ++k) {
        if (k + kPrefetchAhead < targetOrder_.size()) {
            prefetchNeuron(eventAt(k + kPrefetchAhead).target);
        }
        const JorvEvent& event = eventAt(k);
        windowEvents_[k] = toKernelEvent(event);
        if (k == 0 || event.target != windowTargets_.back()) {
            targetStarts_.push_back(static_cast<std::uint32_t>(k));
            windowTargets_.push_back(event.target);
        }
    }
    targetStarts_.push_back(static_cast<std::uint32_t>(targetOrder_.size()));
}

// The window just opened in `store`, taken shard by shard in (target, time, handle) order, the order
// sortWindowByTarget gives, and laid out as it lays it out; the store sorts by target once, so the
// window needs no sort by time first, and hands each event over where it holds it, so the window is
// copied once, as kernel events.
void WindowEngine::takeWindowByTarget(BucketEventStore& store) {
    std::size_t events = 0;
    std::size_t targets = 0;
    // Sized for every event before it is written, each event a target at most; trimmed at the end.
    // Written through pointers of their own, which the events written cannot alias.
    Kernel::WindowEvent* eventOut = nullptr;
    std::uint32_t* startOut = nullptr;
    NodeId* targetOut = nullptr;
    NodeId last = ~NodeId{0};
    const auto size = [&](std::size_t count) {
        windowEvents_.resize(events + count);
        targetStarts_.resize(events + count + 1);
        windowTargets_.resize(events + count);
        eventOut = windowEvents_.data();
        startOut = targetStarts_.data();
        targetOut = windowTargets_.data();
    };
    const auto layOut = [&](const JorvEvent& event) {
        if (targets == 0 || event.target != last) {
            last = event.target;
            startOut[targets] = static_cast<std::uint32_t>(events);
            targetOut[targets++] = last;
        }
        eventOut[events++] = toKernelEvent(event);
    };
    for (std::uint32_t s = 0; s < store.shardCount(); ++s) {
        store.takeOpenShardInto(s, size, layOut);
    }
    store.closeOpenWindow();
    windowEvents_.resize(events);
    targetStarts_.resize(targets + 1);
    targetStarts_[targets] = static_cast<std::uint32_t>(events);
    windowTargets_.resize(targets);
    if (targets != 0 && windowTargets_.back() >= neurons_.size()) {
        throw WindowEngineError("window event target lies outside the graph");
    }
}

// window_, already in (target, time, handle) order, laid out as sortWindowByTarget lays it out.
void WindowEngine::layOutTakenWindow() {
    const std::uint64_t n = neurons_.size();
    if (!window_.empty() && window_.back().target >= n) {
        throw WindowEngineError("window event target lies outside the graph");
    }
    windowEvents_.resize(window_.size());
    targetStarts_.clear();
    windowTargets_.clear();
    for (std::size_t k = 0; k < window_.size(); ++k) {
        const JorvEvent& event = window_[k];
        windowEvents_[k] = toKernelEvent(event);
        if (k == 0 || event.target != windowTargets_.back()) {
            targetStarts_.push_back(static_cast<std::uint32_t>(k));
            windowTargets_.push_back(event.target);
        }
    }
    targetStarts_.push_back(static_cast<std::uint32_t>(window_.size()));
}

// The CPU backend keeps no state and runs each work on its own, so disjoint runs of works may go to it
// from several threads at once; any other backend gets the whole window.
void WindowEngine::processWorks(IWindowBackend& backend, ModelTime windowEnd) {
    if (!runsParallel() || typeid(backend) != typeid(CpuWindowBackend)) {
        backend.processWindow(works_, windowEvents_, windowEnd, horizon_, defaultNeuron_, defaultFiring_,
                              results_);
        return;
    }
    const std::size_t size = parallelChunkSize(works_.size());
    const std::size_t count = (works_.size() + size - 1) / size;
    Platform::runParallelChunks(count, threads_, [&](std::size_t c) {
        const std::size_t first = c * size;
        const std::size_t n = std::min(size, works_.size() - first);
        backend.processWindow(std::span<const WindowWork>(works_).subspan(first, n), windowEvents_, windowEnd,
                              horizon_, defaultNeuron_, defaultFiring_,
                              std::span<Kernel::WindowResult>(results_).subspan(first, n));
    });
}

// One work per target in ascending order, each with its events in window order.
void WindowEngine::buildWorks() {
    // Works are refilled in place: only the drive may hold something of an earlier window (a prepare
    // hook's), and it is cleared only where a hook may have written it.
    works_.resize(windowTargets_.size());
    for (std::size_t w = 0; w < works_.size(); ++w) {
        const std::uint32_t first = targetStarts_[w];
        const NodeId e = windowTargets_[w];
        WindowWork& work = works_[w];
        work.neuron = e;
        work.state = states_[e];
        work.parameters = neurons_[e];
        work.firing = firings_[e];
        work.rng_state = spontaneous_.state(e);
        work.first_event = first;
        work.event_count = targetStarts_[w + 1] - first;
        work.pending_time = candidates_[e].time;
        work.pending_bound = candidates_[e].bound;
        if (drivesMayHoldData_) {
            work.phase = PhaseDrive{};
        }
    }
    drivesMayHoldData_ = drivesMayHoldData_ || prepare_ != nullptr;
}

// The CPU kernel straight from the engine's own records, chunk by chunk: what the CPU backend would
// compute over the works, committed in the same order with the same checks. No work record is built.
// The kernel is a pure function of its inputs and committing a target changes no other target's, so a
// chunk's targets may all run before the first of them is committed. One chunk's buffers serve every
// chunk in turn, so that the results the commit reads are still in the nearer caches.
void WindowEngine::runFusedWindow(ModelTime windowEnd) {
    counters_.windowCount += 1;
    counters_.eventCount += windowEvents_.size();
    windowFires_.clear();
    if (fusedChunks_.empty()) {
        fusedChunks_.resize(1);
    }
    FusedWindowChunk& chunk = fusedChunks_.front();
    const std::size_t targets = windowTargets_.size();
    for (std::size_t begin = 0; begin < targets; begin += kLaneChunk) {
        chunk.begin = begin;
        chunk.end = std::min(targets, begin + kLaneChunk);
        runFusedChunk(chunk, windowEnd, false);
        commitFusedChunk(chunk);
    }
}

// One range of targets per thread. A range's whole window (its commit, its drain, its kernel and
// fan-out) is one step of the parallel loop, and each range costs its fixed work every window: on 8
// threads, 4,000 cells ran 18 M synaptic events a second with one range per thread, 15 M with two and
// 14 M with three or four. A thread that comes free still takes a late thread's range.
void WindowEngine::shardStore(BucketEventStore& store) const {
    const std::uint64_t n = std::max<std::uint64_t>(neurons_.size(), 1);
    const std::uint64_t wanted = std::min<std::uint64_t>(threads_, n);
    const std::uint64_t size = (n + wanted - 1) / wanted;
    store.setTargetShards(size, static_cast<std::uint32_t>((n + size - 1) / size));
}

bool WindowEngine::runsSharded(const BucketEventStore& store) const {
    return store.shardCount() > 1 && store.eventsInOpenWindow() >= parallelWindowEvents_;
}

// The fused window across threads: each shard's thread drains its part of the store and runs the
// kernel and fan-out of its targets, then the commit. What the serial path does to the engine and the
// store, it leaves the same: the targets are those of the same sort, each result is computed by the
// same kernel, and the commit gives every event and candidate the handle, and every change the order,
// of one thread.
void WindowEngine::runShardedWindow(BucketEventStore& store, ModelTime windowEnd, ModelTime until) {
    const std::uint32_t shards = store.shardCount();
    // Room for twice an even share of the window's events, so that most windows fit where they are.
    const std::size_t events = store.eventsInOpenWindow();
    shardEventSlots_ = std::max(shardEventSlots_, shardEventSlotsFor((events + shards - 1) / shards, events, shards));
    sizeShardedWindow(store);
    graph_.buildCaches();
    buildRangeRows(store);
    shardedStore_ = &store;
    Platform::runParallelChunks(shards, threads_, [&](std::size_t r) {
        drainShard(store, r);
        runShard(r, windowEnd, fusedChunks_);
    });
    shardedStore_ = nullptr;
    store.closeOpenWindow();
    runDrainedWindow(store, windowEnd, until);
}

// The graph's index, counted and placed across the threads when it changed: the first window's fan-out
// would build it on the calling thread, 120 ms for 40,000 cells, a sixth of what 8 threads then took
// for their second of model time.
void WindowEngine::buildCsr() {
    if (graph_.csrCurrent()) {
        return;
    }
    const std::size_t parts = graph_.layOutCsr(threads_);
    Platform::runParallelChunks(parts, threads_, [&](std::size_t p) { graph_.countCsr(p); });
    graph_.sumCsr();
    Platform::runParallelChunks(parts, threads_, [&](std::size_t p) { graph_.placeCsr(p); });
    graph_.finishCsr();
}

// The graph's deliveries by shard, filled across the threads when the graph or the shards changed:
// built on one thread, 40,000 cells' rows would hold up the first sharded window.
void WindowEngine::buildRangeRows(const BucketEventStore& store) {
    const NodeId size = store.shardSize();
    const std::uint32_t shards = store.shardCount();
    if (!graph_.rangeRowsCurrent(size, shards)) {
        graph_.layOutRangeRows(size, shards);
        const std::uint64_t n = graph_.nodeCount();
        const std::size_t parts = std::size_t{threads_} * kChunksPerThread;
        Platform::runParallelChunks(parts, threads_, [&](std::size_t k) {
            graph_.fillRangeRows(n * k / parts, n * (k + 1) / parts);
        });
    }
    rangeRows_ = &graph_.rangeRows(size, shards);
}

// The shard's events of the open window and where its targets' begin among them.
void WindowEngine::drainShard(BucketEventStore& store, std::size_t r) {
    ShardPart& part = shardParts_[r];
    std::vector<JorvEvent>& events = part.events;
    store.takeOpenShard(static_cast<std::uint32_t>(r), events);
    std::vector<std::uint32_t>& firsts = part.targetFirsts;
    firsts.clear();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i == 0 || events[i].target != events[i - 1].target) {
            firsts.push_back(static_cast<std::uint32_t>(i));
        }
    }
    part.strayTarget = !events.empty() && events.back().target >= neurons_.size();
}

// Event slots per shard for a window of `events` whose fullest shard holds `largest`: twice the
// fullest, while all shards' slots stay within kShardSlotBudget events or twice the window's own, so
// that a burst into one range does not multiply the memory a window takes by the number of threads
// (such a window runs on the calling thread); and never so many that an event's place overflows
// targetStarts_.
std::size_t WindowEngine::shardEventSlotsFor(std::size_t largest, std::size_t events, std::uint32_t shards) {
    const std::size_t budget = std::max(kShardSlotBudget, 2 * events) / shards;
    return std::min({2 * largest, budget, std::numeric_limits<std::uint32_t>::max() / (std::size_t{shards} + 1)});
}

// Sizes the window's arrays and both sets of chunks for the slots of every shard; never shrinks them,
// so that a sharded window's layout survives while the next one is laid out beside it.
void WindowEngine::sizeShardedWindow(const BucketEventStore& store) {
    const std::uint32_t shards = store.shardCount();
    shardTargetSlots_ = static_cast<std::size_t>(store.shardSize()) + 1;
    shardChunkSlots_ = (shardTargetSlots_ - 1 + kLaneChunk - 1) / kLaneChunk;
    const auto grow = [](auto& buffer, std::size_t size) {
        if (buffer.size() < size) {
            buffer.resize(size);
        }
    };
    grow(shardParts_, shards);
    grow(windowTargets_, shards * shardTargetSlots_);
    grow(targetStarts_, shards * shardTargetSlots_ + 1);
    grow(windowEvents_, shards * shardEventSlots_);
    grow(fusedChunks_, shards * shardChunkSlots_);
    grow(aheadChunks_, shards * shardChunkSlots_);
}

// Lays the shard's drained events out in its own slots of the window's arrays, as sortWindowByTarget
// would lay them out (the shards hold ascending ranges of targets, so the slots keep the window's
// target order), splits its targets into chunks and runs their kernel and fan-out into `chunks`.
// Leaves the shard unlaid when a target lies outside the graph or its events do not fit its slots.
void WindowEngine::runShard(std::size_t r, ModelTime windowEnd, std::vector<FusedWindowChunk>& chunks) {
    ShardPart& part = shardParts_[r];
    const std::vector<JorvEvent>& events = part.events;
    const std::vector<std::uint32_t>& firsts = part.targetFirsts;
    part.chunkCount = 0;
    part.laidOut = !part.strayTarget && events.size() <= shardEventSlots_;
    if (!part.laidOut || events.empty()) {
        return;
    }
    const std::size_t targetBase = r * shardTargetSlots_;
    const std::size_t eventBase = r * shardEventSlots_;
    for (std::size_t j = 0; j < firsts.size(); ++j) {
        windowTargets_[targetBase + j] = events[firsts[j]].target;
        targetStarts_[targetBase + j] = static_cast<std::uint32_t>(eventBase + firsts[j]);
    }
    targetStarts_[targetBase + firsts.size()] = static_cast<std::uint32_t>(eventBase + events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        windowEvents_[eventBase + i] = toKernelEvent(events[i]);
    }
    // As few chunks as the lanes allow: one thread runs them all, so more would only add their
    // fixed costs.
    const std::size_t targets = firsts.size();
    const std::size_t count = (targets + kLaneChunk - 1) / kLaneChunk;
    for (std::size_t k = 0; k < count; ++k) {
        FusedWindowChunk& chunk = chunks[r * shardChunkSlots_ + k];
        chunk.begin = targetBase + targets * k / count;
        chunk.end = targetBase + targets * (k + 1) / count;
        noteDrainedCandidates(chunk, part);
        runFusedChunk(chunk, windowEnd, true);
    }
    part.chunkCount = count;
}

// Notes, per target of the chunk, whether the engine's candidate for it is among its events, and
// whether every earlier candidate is drained, its slot's or none.
void WindowEngine::noteDrainedCandidates(FusedWindowChunk& chunk, const ShardPart& part) const {
    const std::vector<JorvEvent>& events = part.events;
    const std::vector<std::uint32_t>& firsts = part.targetFirsts;
    const std::size_t targetBase = chunk.begin - chunk.begin % shardTargetSlots_;
    chunk.candidateDrained.assign(chunk.end - chunk.begin, 0);
    chunk.candidatesLocal = true;
    for (std::size_t w = chunk.begin; w < chunk.end; ++w) {
        const NodeId e = windowTargets_[w];
        const std::uint64_t previous = candidates_[e].handle;
        if (previous == kNoCauseHandle || previous == shardedStore_->candidateHandle(e)) {
            continue;
        }
        const std::size_t j = w - targetBase;
        const std::size_t next = j + 1 < firsts.size() ? firsts[j + 1] : events.size();
        const bool drained = std::any_of(events.begin() + firsts[j], events.begin() + static_cast<std::ptrdiff_t>(next),
                                         [&](const JorvEvent& event) {
                                             return event.kind == EventKind::kSpontaneousCandidate &&
                                                    event.handle == previous;
                                         });
        chunk.candidateDrained[w - chunk.begin] = drained ? 1 : 0;
        chunk.candidatesLocal = chunk.candidatesLocal && drained;
    }
}

// The window whose shards were drained and run: a window with too few events to commit across
// threads, or one whose events did not fit the shards' slots, runs again on the calling thread from
// the shards' events in target order, which the serial sort by target keeps as they are; any other is
// committed by shard.
void WindowEngine::runDrainedWindow(BucketEventStore& store, ModelTime windowEnd, ModelTime until) {
    drainedAhead_ = false;
    const std::uint32_t shards = store.shardCount();
    const auto stray = [](const ShardPart& part) { return part.strayTarget; };
    if (std::any_of(shardParts_.begin(), shardParts_.begin() + shards, stray)) {
        throw WindowEngineError("window event target lies outside the graph");
    }
    std::size_t events = 0;
    std::size_t largest = 0;
    bool laidOut = true;
    for (std::uint32_t r = 0; r < shards; ++r) {
        events += shardParts_[r].events.size();
        largest = std::max(largest, shardParts_[r].events.size());
        laidOut = laidOut && shardParts_[r].laidOut;
    }
    if (!laidOut) {
        shardEventSlots_ = std::max(shardEventSlots_, shardEventSlotsFor(largest, events, shards));
    }
    if (!laidOut || events < parallelWindowEvents_ / kAheadWindowDivisor) {
        window_.clear();
        for (std::uint32_t r = 0; r < shards; ++r) {
            window_.insert(window_.end(), shardParts_[r].events.begin(), shardParts_[r].events.end());
        }
        layOutTakenWindow();
        runFusedWindow(windowEnd);
        return;
    }
    counters_.windowCount += 1;
    counters_.eventCount += events;
    windowFires_.clear();
    commitShardedWindow(store, until);
}

// The targets before the first one a chunk could not prepare are committed together: their handles
// from one reservation, and by shard their states, streams, counters, fires, deliveries and
// candidates. Every later target is committed as the serial path commits it, so
// a failure is raised with the same effects before it.
//
// When every target is committed together and no commit step reaches another shard, each shard's thread
// goes on to drain its part of the next window, whose events it has just stored, and to run its kernel
// and fan-out into the other set of chunks, so the next window starts with its commit.
void WindowEngine::commitShardedWindow(BucketEventStore& store, ModelTime until) {
    const std::uint32_t shards = store.shardCount();
    chunkOrder_.clear();
    for (std::uint32_t r = 0; r < shards; ++r) {
        shardParts_[r].orderStart = chunkOrder_.size();
        for (std::size_t k = 0; k < shardParts_[r].chunkCount; ++k) {
            chunkOrder_.push_back(r * shardChunkSlots_ + k);
        }
    }
    const std::size_t chunkCount = chunkOrder_.size();
    // Target slots lie below every shard's end, so this stands for "all of them".
    constexpr std::size_t kAllPrepared = std::numeric_limits<std::size_t>::max();
    std::size_t prepared = kAllPrepared;
    for (const std::size_t c : chunkOrder_) {
        if (fusedChunks_[c].preparedEnd < fusedChunks_[c].end) {
            prepared = fusedChunks_[c].preparedEnd;
            break;
        }
    }
    // The serial commit raises the exhaustion at the handle that exhausts the counter.
    if (handlesBefore(prepared) > ~std::uint64_t{0} - store.nextSequence()) {
        prepared = 0;
    }
    std::size_t chunks = 0;
    while (chunks < chunkCount && fusedChunks_[chunkOrder_[chunks]].begin < prepared) {
        ++chunks;
    }
    chunkHandleBases_.assign(chunks + 1, 0);
    for (std::size_t i = 0; i < chunks; ++i) {
        const FusedWindowChunk& chunk = fusedChunks_[chunkOrder_[i]];
        const std::size_t last = std::min(chunk.end, prepared);
        chunkHandleBases_[i + 1] = chunkHandleBases_[i] + (last > chunk.begin ? chunk.handleEnds[last - 1 - chunk.begin] : 0);
    }
    const std::uint64_t first = store.reserveSequence(chunkHandleBases_[chunks]);
    store.prepareShardedCommit(neurons_.size());
    const bool local = std::all_of(chunkOrder_.begin(), chunkOrder_.end(),
                                   [&](std::size_t c) { return fusedChunks_[c].candidatesLocal; });
    const bool ahead = prepared == kAllPrepared && local && store.openFollowingWindow(until, aheadStart_, aheadEnd_);
    if (ahead) {
        sizeShardedWindow(store);
        shardedStore_ = &store;
    }
    Platform::runParallelChunks(shards, threads_, [&](std::size_t s) {
        const auto shard = static_cast<std::uint32_t>(s);
        storeShardDeliveries(store, shard, chunks, first);
        ShardPart& part = shardParts_[s];
        part.counters = WindowCounters{};
        part.fires.clear();
        for (std::size_t k = 0; k < part.chunkCount && part.orderStart + k < chunks; ++k) {
            const std::size_t i = part.orderStart + k;
            commitShardChunk(store, shard, fusedChunks_[chunkOrder_[i]], std::min(prepared, fusedChunks_[chunkOrder_[i]].end),
                             first + chunkHandleBases_[i]);
        }
        if (ahead) {
            drainShard(store, s);
            runShard(s, aheadEnd_, aheadChunks_);
        }
    });
    shardedStore_ = nullptr;
    store.finishShardedCommit();
    if (ahead) {
        const bool found = std::any_of(shardParts_.begin(), shardParts_.begin() + shards,
                                       [](const ShardPart& part) { return !part.events.empty(); });
        if (found) {
            store.closeOpenWindow();
        } else {
            store.abandonOpenWindow();
        }
        drainedAhead_ = found;
    }
    for (std::uint32_t s = 0; s < shards; ++s) {
        const ShardPart& part = shardParts_[s];
        counters_.processedCount += part.counters.processedCount;
        counters_.evaluatedCount += part.counters.evaluatedCount;
        counters_.acceptedCount += part.counters.acceptedCount;
        fireLog_.insert(fireLog_.end(), part.fires.begin(), part.fires.end());
        windowFires_.insert(windowFires_.end(), part.fires.begin(), part.fires.end());
        fireLogSorted_ = fireLogSorted_ && part.fires.empty();
    }
    for (std::size_t i = chunks == 0 ? 0 : chunks - 1; i < chunkCount; ++i) {
        const FusedWindowChunk& chunk = fusedChunks_[chunkOrder_[i]];
        for (std::size_t w = std::max(chunk.begin, prepared); w < chunk.end; ++w) {
            commitTarget(windowTargets_[w], chunk.results[w - chunk.begin], ScheduledCallback{});
        }
    }
    if (ahead) {
        std::swap(fusedChunks_, aheadChunks_);
    }
}

// The chunk's targets before `end` committed into their shard: states, streams, counters and fires
// into the shard's part, and each found candidate under its handle counted from `base`.
void WindowEngine::commitShardChunk(BucketEventStore& store, std::uint32_t shard, const FusedWindowChunk& chunk,
                                    std::size_t end, std::uint64_t base) {
    ShardPart& part = shardParts_[shard];
    for (std::size_t w = chunk.begin; w < end; ++w) {
        if (w + kPrefetchAhead < end) {
            // Another thread may have run this target's kernel, so its records may not be in this
            // core's cache.
            const NodeId ahead = windowTargets_[w + kPrefetchAhead];
            __builtin_prefetch(spontaneous_.stateAddress(ahead));
            __builtin_prefetch(&states_[ahead], 1);
            __builtin_prefetch(&candidates_[ahead], 1);
            store.prefetchCandidate(ahead);
        }
        const NodeId e = windowTargets_[w];
        const Kernel::WindowResult& r = chunk.results[w - chunk.begin];
        states_[e] = r.state;
        spontaneous_.advance(e, r.rng_state);
        tally(r, part.counters);
        for (std::int32_t l = 0; l < r.spike_count; ++l) {
            part.fires.push_back({r.spike_times[l], e, r.spike_causes[l]});
        }
        // A drained candidate is in no shard, so cancelling it would change nothing.
        const std::uint64_t previous =
            chunk.candidateDrained[w - chunk.begin] != 0 ? kNoCauseHandle : candidates_[e].handle;
        const std::uint64_t handle =
            r.next_candidate_time >= 0 ? base + chunk.handleEnds[w - chunk.begin] - 1 : kNoCauseHandle;
        candidates_[e] = {r.next_candidate_time, r.next_candidate_bound, handle};
        store.relinkCandidateInShard(shard, e, previous, r.next_candidate_time, r.next_candidate_bound, handle);
    }
}

// The handles the window's targets before slot `targets` take, as their chunks counted them.
std::uint64_t WindowEngine::handlesBefore(std::size_t targets) const {
    std::uint64_t handles = 0;
    for (const std::size_t c : chunkOrder_) {
        const FusedWindowChunk& chunk = fusedChunks_[c];
        if (chunk.begin >= targets) {
            break;
        }
        const std::size_t last = std::min(chunk.end, targets);
        handles += last > chunk.begin ? chunk.handleEnds[last - 1 - chunk.begin] : 0;
    }
    return handles;
}

bool WindowEngine::runsParallel() const {
    return threads_ > 1 && window_.size() >= parallelWindowEvents_;
}

// Several chunks per thread, so that a busy core holds up one small chunk rather than a thread's share;
// no fewer targets than fill the lanes a few times over.
std::size_t WindowEngine::parallelChunkSize(std::size_t targets) const {
    return std::clamp<std::size_t>(targets / (kChunksPerThread * threads_), kMinParallelChunk, kLaneChunk);
}

// The chunk's results; with `prepare`, also its targets' deliveries, up to the first target that fails
// or whose fan-out throws.
void WindowEngine::runFusedChunk(FusedWindowChunk& chunk, ModelTime windowEnd, bool prepare) const {
    const std::size_t n = chunk.end - chunk.begin;
    chunk.results.resize(n);
    chunk.laneScalar.assign(n, 1);
    if (sharedParameters_ && Kernel::inputGroupLanesFit(defaultNeuron_, defaultFiring_)) {
        runLanes(chunk, windowEnd);
    }
    for (std::size_t w = chunk.begin; w < chunk.end; ++w) {
        if (chunk.laneScalar[w - chunk.begin] != 0) {
            runFusedTarget(chunk, w, windowEnd);
        }
    }
    chunk.preparedEnd = chunk.begin;
    if (prepare) {
        prepareFanOut(chunk, windowEnd);
    }
}

// The chunk's spikes and handle counts, up to the first target that fails, whose stream does not
// advance in place (only the calling thread may advance it), or one of whose spikes' fan-outs would
// throw or make an event the store refuses (one before the window's end).
void WindowEngine::prepareFanOut(FusedWindowChunk& chunk, ModelTime windowEnd) const {
    const SynapseGraph::RangeRows& rows = *rangeRows_;
    chunk.spikes.clear();
    chunk.handleEnds.clear();
    std::uint64_t next = 0;
    for (std::size_t w = chunk.begin; w < chunk.end; ++w) {
        const Kernel::WindowResult& r = chunk.results[w - chunk.begin];
        const NodeId source = windowTargets_[w];
        if (resultFails(r) || (r.next_candidate_time >= 0 && r.next_candidate_time < windowEnd) ||
            !spontaneous_.advancesInPlace(source, r.rng_state)) {
            return;
        }
        const std::uint64_t scheduled = rows.scheduled[source];
        const std::size_t firstSpike = chunk.spikes.size();
        for (std::int32_t l = 0; l < r.spike_count; ++l) {
            const ModelTime time = r.spike_times[l];
            ModelTime bound = 0;
            const bool made = !__builtin_add_overflow(time, rows.latest[source], &bound) &&
                              (scheduled == 0 || (!__builtin_add_overflow(time, rows.earliest[source], &bound) &&
                                                  bound >= windowEnd));
            if (!made) {
                // The commit fans this target out again and fails there, after the same effects as serially.
                chunk.spikes.resize(firstSpike);
                return;
            }
            chunk.spikes.push_back({source, time, next});
            next += scheduled;
        }
        if (r.next_candidate_time >= 0) {
            ++next;
        }
        chunk.handleEnds.push_back(next);
        chunk.preparedEnd = w + 1;
    }
}

// Shard `shard`'s deliveries of the prepared spikes of the window's first `chunks` chunks, stored in
// the order the serial fan-out makes them, with the handles it gives them from `first` on.
void WindowEngine::storeShardDeliveries(BucketEventStore& store, std::uint32_t shard, std::size_t chunks,
                                        std::uint64_t first) {
    const SynapseGraph::RangeRows& rows = *rangeRows_;
    // Each spike's row lies anywhere in the graph's: all of this shard's parts are asked for first,
    // a few kilobytes, so that the stores below do not wait for them one after another.
    std::vector<ShardSpike>& spikes = shardParts_[shard].spikes;
    spikes.clear();
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::uint64_t base = first + chunkHandleBases_[i];
        const std::uint64_t end = chunkHandleBases_[i + 1] - chunkHandleBases_[i];
        for (const FusedWindowChunk::PreparedSpike& spike : fusedChunks_[chunkOrder_[i]].spikes) {
            if (spike.handle >= end) {
                break;
            }
            const std::uint64_t* const row = &rows.offsets[spike.source * (std::uint64_t{rows.ranges} + 1) + shard];
            if (row[0] == row[1]) {
                continue;
            }
            const char* const from = reinterpret_cast<const char*>(&rows.deliveries[row[0]]);
            const char* const to = reinterpret_cast<const char*>(&rows.deliveries[row[1]]);
            for (const char* line = from; line < to; line += kCacheLine) {
                __builtin_prefetch(line);
            }
            spikes.push_back({spike.source, spike.time, base + spike.handle, row[0], row[1]});
        }
    }
    JorvEvent event;
    event.kind = EventKind::kSynapticDelivery;
    for (const ShardSpike& spike : spikes) {
        event.source = spike.source;
        for (std::uint64_t k = spike.begin; k < spike.end; ++k) {
            const SynapseGraph::RangeDelivery& d = rows.deliveries[k];
            event.time = spike.time + d.delay;
            event.handle = spike.handle + d.rank;
            event.target = d.target;
            event.edge = d.edge;
            event.value = d.value;
            store.storeInShard(shard, event);
        }
    }
}

// commitTarget for each of the chunk's targets; into the bucket store, the fan-out and the candidate
// go to it straight, the calls through the interface resolved here.
void WindowEngine::commitFusedChunk(const FusedWindowChunk& chunk) {
    auto* const bucket = dynamic_cast<BucketEventStore*>(store_.get());
    for (std::size_t w = chunk.begin; w < chunk.end; ++w) {
        const NodeId e = windowTargets_[w];
        const Kernel::WindowResult& r = chunk.results[w - chunk.begin];
        if (bucket == nullptr) {
            commitTarget(e, r, ScheduledCallback{});
            continue;
        }
        if (w + kPrefetchAhead < chunk.end) {
            // The kernel read the target's own records moments ago; the store's slot of its candidate
            // lies wherever its number puts it.
            bucket->prefetchCandidate(windowTargets_[w + kPrefetchAhead]);
        }
        commitTargetState(e, r);
        if (r.spike_count > 0) {
            BucketEventStore::DeliveryWriter writer(*bucket);
            try {
                for (std::int32_t l = 0; l < r.spike_count; ++l) {
                    graph_.fanOutInto(e, r.spike_times[l], writer);
                }
            } catch (...) {
                writer.finish();
                throw;
            }
            writer.finish();
        }
        storeCandidate(*bucket, e, r.next_candidate_time, r.next_candidate_bound);
    }
}

// The chunk's targets that fit the input-group lanes, run side by side; their results go straight to
// the chunk's, and laneScalar keeps 1 where the scalar kernel is still to run.
void WindowEngine::runLanes(FusedWindowChunk& chunk, ModelTime windowEnd) const {
    chunk.lanes.clear();
    // Through plain pointers: to the compiler, each lane added could change any vector's own pointer.
    const NodeId* const targets = windowTargets_.data();
    const std::uint32_t* const starts = targetStarts_.data();
    const Kernel::WindowEvent* const windowEvents = windowEvents_.data();
    const Kernel::State* const states = states_.data();
    const PendingCandidate* const candidates = candidates_.data();
    const ModelTime horizon = horizon_;
    for (std::size_t w = chunk.begin; w < chunk.end; ++w) {
        if (w + kLanePrefetchAhead < chunk.end) {
            const NodeId ahead = targets[w + kLanePrefetchAhead];
            __builtin_prefetch(&states[ahead]);
            __builtin_prefetch(&candidates[ahead]);
            __builtin_prefetch(spontaneous_.stateAddress(ahead));
        }
        const NodeId e = targets[w];
        const Kernel::WindowEvent* events = windowEvents + starts[w];
        const std::uint32_t count = starts[w + 1] - starts[w];
        if (Kernel::inputGroupTargetFits(states[e], events, count, windowEnd, horizon, candidates[e].time)) {
            chunk.lanes.add(static_cast<std::uint32_t>(w - chunk.begin), states[e], spontaneous_.state(e), events,
                            count);
        }
    }
    if (!chunk.scaleValid || !Kernel::sameHazardScale(defaultFiring_, chunk.scaleOf)) {
        chunk.scale = Kernel::hazardScaleOf(defaultFiring_);
        chunk.scaleOf = defaultFiring_;
        chunk.scaleValid = true;
    }
    chunk.lanes.run(chunk.scale, defaultNeuron_, defaultFiring_, windowEnd, horizon_, chunk.results,
                    chunk.laneScalar);
}

// The w-th target of the window through the scalar kernel.
void WindowEngine::runFusedTarget(FusedWindowChunk& chunk, std::size_t w, ModelTime windowEnd) const {
    static const PhaseDrive kNoDrive{};
    const NodeId e = windowTargets_[w];
    const Kernel::Neuron& neuron = sharedParameters_ ? defaultNeuron_ : neurons_[e];
    const Kernel::Firing& firing = sharedParameters_ ? defaultFiring_ : firings_[e];
    if (!chunk.scaleValid || !Kernel::sameHazardScale(firing, chunk.scaleOf)) {
        chunk.scale = Kernel::hazardScaleOf(firing);
        chunk.scaleOf = firing;
        chunk.scaleValid = true;
    }
    const std::uint32_t first = targetStarts_[w];
    Kernel::processTargetWindowInto(chunk.results[w - chunk.begin], chunk.scale, states_[e],
                                    spontaneous_.state(e), neuron, firing, windowEvents_.data() + first,
                                    targetStarts_[w + 1] - first, windowEnd, horizon_, kNoDrive,
                                    candidates_[e].time, candidates_[e].bound);
}

// The records of a neuron that a work gathers, which lie wherever its number puts them.
void WindowEngine::prefetchNeuron(NodeId e) const {
    __builtin_prefetch(&states_[e]);
    __builtin_prefetch(&neurons_[e]);
    __builtin_prefetch(reinterpret_cast<const char*>(&neurons_[e]) + 64);
    __builtin_prefetch(&firings_[e]);
    __builtin_prefetch(&candidates_[e]);
    __builtin_prefetch(spontaneous_.stateAddress(e));
}

void WindowEngine::commitResults(const ScheduledCallback& onScheduled) {
    windowFires_.clear();
    for (std::size_t k = 0; k < works_.size(); ++k) {
        commitTarget(works_[k].neuron, results_[k], onScheduled);
    }
}

bool WindowEngine::resultFails(const Kernel::WindowResult& r) {
    return r.bound_violation != 0 || r.spike_overflow != 0 || r.spike_count > Kernel::kMaxSpikesPerWindow;
}

void WindowEngine::commitTarget(NodeId e, const Kernel::WindowResult& r, const ScheduledCallback& onScheduled) {
    commitTargetState(e, r);
    for (std::int32_t l = 0; l < r.spike_count; ++l) {
        graph_.fanOut(e, r.spike_times[l], *store_, r.spike_causes[l], onScheduled);
    }
    rescheduleCandidate(e, r.next_candidate_time, r.next_candidate_bound);
}

void WindowEngine::commitTargetState(NodeId e, const Kernel::WindowResult& r) {
    if (resultFails(r)) [[unlikely]] {
        throwResultFailure(r);
    }
    states_[e] = r.state;
    spontaneous_.advance(e, r.rng_state);
    tally(r, counters_);
    for (std::int32_t l = 0; l < r.spike_count; ++l) {
        const FireRecord fire{r.spike_times[l], e, r.spike_causes[l]};
        fireLog_.push_back(fire);
        fireLogSorted_ = false;
        windowFires_.push_back(fire);
    }
}

// Apart from commitTargetState, which the commit of every target runs, so that it stays small.
void WindowEngine::throwResultFailure(const Kernel::WindowResult& r) {
    if (r.bound_violation != 0) {
        throw WindowEngineError("JORV hazard upper bound underestimated lambda");
    }
    // A count beyond the kernel's limit is an overflow whatever the flag says.
    if (r.spike_overflow != 0 || r.spike_count > Kernel::kMaxSpikesPerWindow) {
        throw WindowEngineError(
            "more spikes in one window than the model allows; check d_min against the refractory period");
    }
}

}  // namespace Trelvik::Core::Jorv
