#pragma once
// WindowEngine: runs a spiking network forward in model time by conservative lookahead. Every synaptic
// delay is at least d_min, so nothing inside a window [k d_min, (k + 1) d_min) reaches another neuron
// before the window ends: the engine drains one window at a time from its event store, hands one
// WindowWork per target neuron (ascending NodeId) to a window backend in one batch, commits the
// results, fans every new spike out along the synapse graph into later windows and calls its owner's
// hooks in between. It keeps each neuron's state and pending spontaneous-firing candidate, the log of
// every spike, the random streams and the work counters, samples the owner's declared observer times,
// offers whole advances to a backend that can keep the network resident, and saves itself as the
// "JORVWEN5" blob.
//
// The engine owns the graph, the event store and the random context. Hooks and backends are borrowed:
// the owner keeps them alive while they are set or in use. A resident backend reads the engine through
// its const accessors and hands back what its session computed through one importResident. Not copyable
// or movable; called from one thread at a time.
//
// With setThreads(k > 1) a window with enough events runs its kernel over chunks of its targets on up to
// k threads of the platform's parallel loop. Without hooks, and with the bucket store, its fan-out runs
// there too, and the store, split into ranges of targets, is drained and takes the window's deliveries
// and candidates one range per thread, under the handles one thread would give them; a range's thread
// then drains its part of the next window, which its commit completed, and runs that part's kernel and
// fan-out, so a busy window takes one parallel step. The random
// streams, the fire log, the counters and every hook and callback are still changed and called only on
// the calling thread, in the order one thread gives, so every result is the same bit for bit.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/engine/fused_window_chunk.hpp"
#include "jorv/engine/window_engine_lent_fires.hpp"
#include "jorv/engine/window_hooks.hpp"
#include "jorv/events/bucket_event_store.hpp"
#include "jorv/events/event_sink.hpp"
#include "jorv/events/event_store.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/graph/lent_graph_blob.hpp"
#include "jorv/graph/synapse_graph.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_backend.hpp"
#include "jorv/kernel/window_work.hpp"
#include "random/random_context.hpp"
#include "random/random_stream_block.hpp"

namespace Trelvik::Core::Jorv {

// A neuron's pending spontaneous-firing candidate and its kind-1 event in the store.
struct PendingCandidate {
    ModelTime time = -1;                    // -1: none
    double bound = 0.0;                     // the hazard bound it was drawn under; -1.0: re-evaluation marker
    std::uint64_t handle = kNoCauseHandle;  // all ones: no stored event

    friend bool operator==(const PendingCandidate&, const PendingCandidate&) = default;
};

// The sums of the engine's work.
struct WindowCounters {
    std::uint64_t windowCount = 0;     // windows processed
    std::uint64_t eventCount = 0;      // events drained from the store and processed
    std::uint64_t processedCount = 0;  // sums of the kernel counters of the same names
    std::uint64_t evaluatedCount = 0;
    std::uint64_t acceptedCount = 0;

    friend bool operator==(const WindowCounters&, const WindowCounters&) = default;
};

// What a resident session hands back to the engine; a part left empty keeps the engine's own.
struct ResidentImport {
    std::optional<std::vector<Kernel::State>> states{};  // one per neuron
    // Raw "spontaneous" stream states, one per neuron, accounted by flushDeferredStreams.
    std::optional<std::vector<std::uint64_t>> streamStates{};
    std::optional<std::vector<PendingCandidate>> candidates{};  // one per neuron
    std::optional<std::vector<FireRecord>> fires{};             // the whole fire log
    bool firesSorted = false;                                   // whether `fires` is in fireLog order
    std::optional<WindowCounters> counters{};
    std::unique_ptr<IEventStore> store{};  // the pending events rebuilt; the old store is destroyed
};

// The name of every neuron's stream of spontaneous-firing draws.
inline constexpr std::string_view kSpontaneousStream = "spontaneous";

// The initial raw state of `neuron`'s "spontaneous" stream, for backends that draw without the engine's
// random context.
std::uint64_t spontaneousSeed(std::uint64_t masterSeed, NodeId neuron);

// A window with fewer events stays on the calling thread by default. Below this, what threads save is
// lost again to the joins of the window's parallel steps: a 4,000-cell network (about 1,700 events a
// window) ran 1.4x faster on 8 threads than on one with this bound, and slower with the store's work on
// the calling thread.
inline constexpr std::size_t kParallelWindowEvents = 1024;

class WindowEngine final : public IEventSink {
public:
    // Throws WindowEngineError for a horizon below 1, parameter lists that do not match the graph's
    // node count, or no store and no d_min to build one from (checked in that order). Without a store
    // the engine makes a BucketEventStore(d_min, 4096). Draws every neuron's initial candidate.
    WindowEngine(SynapseGraph graph, std::vector<Kernel::Neuron> neurons, std::vector<Kernel::Firing> firings,
                 std::uint64_t seed, ModelTime horizon, std::unique_ptr<IEventStore> store = nullptr);

    WindowEngine(const WindowEngine&) = delete;
    WindowEngine& operator=(const WindowEngine&) = delete;

    // Stores an event from outside (inputs) and marks the engine as having external input.
    std::uint64_t insert(const JorvEvent& event) override;

    // Runs every window that starts before `until`, unless the backend runs the advance resident. A
    // window is processed whole even when it reaches past `until`. An exception leaves the engine
    // part-way through a window; restoring a checkpoint makes it consistent again.
    void advance(IWindowBackend& backend, ModelTime until);

    // Redraws every initial candidate with a per-neuron bound of the external drive; only before the
    // first window.
    void reseedCandidates(std::span<const double> bounds);
    // Replaces the neuron's candidate (cancelling its stored event) by one at `time` (none when < 0).
    void rescheduleCandidate(NodeId neuron, ModelTime time, double bound);

    // A sample time for the observer hook; only before the first sample. Returns its handle, which
    // lies at or above 2^63 - 1 and so never collides with a store handle.
    std::uint64_t declareObserverEvent(const JorvEvent& event);

    // Every committed spike, sorted by (time, neuron); commit order is kept among equal keys.
    const std::vector<FireRecord>& fireLog() const;
    // Accounts the stream states a resident run left in the random context, then forgets them.
    void flushDeferredStreams();
    // Installs what a resident session handed back. Throws WindowEngineError, changing nothing, when a
    // per-neuron part does not hold one entry per neuron.
    void importResident(ResidentImport import);
    void setNamedEdgeGroupGain(std::string_view name, double gain);
    // How many threads a window may use (1 by default), and the fewest events a window needs to use
    // more than one (tests lower it to run small networks across threads); throws WindowEngineError for
    // no thread.
    void setThreads(std::uint32_t threads, std::size_t fewestEvents = kParallelWindowEvents);
    std::uint32_t threads() const { return threads_; }

    // The "JORVWEN5" blob; flushes the deferred streams first.
    Blob saveCheckpoint();
    // The same bytes appended to `bytes`. With `lent`, the graph's blob is left out and `lent` says
    // where it belongs; the blob's length word is written. With `lentFires`, the first
    // lentFires->count records of the sorted fire log are left out likewise (std::logic_error "JORV fire
    // log is shorter than the fires lent" for more than it holds).
    void appendCheckpoint(Blob& bytes, LentGraphBlob* lent = nullptr, LentFireLog* lentFires = nullptr);
    // Appends the records a checkpoint written with `lent` left out. std::logic_error "JORV fire log
    // changed under a snapshot that lends it" when they are no longer the log's first records.
    void appendLentFires(Blob& bytes, const LentFireLog& lent) const;
    // Restores a blob saved by an engine built with the same arguments. False leaves the engine
    // unchanged apart from the deferred streams, which are flushed first in any case.
    bool loadCheckpoint(BlobCursor cursor);

    SynapseGraph& graph() { return graph_; }
    const SynapseGraph& graph() const { return graph_; }
    IEventStore& store() { return *store_; }
    const IEventStore& store() const { return *store_; }

    std::uint64_t neuronCount() const { return neurons_.size(); }
    const Kernel::Neuron& defaultNeuron() const { return defaultNeuron_; }
    const Kernel::Firing& defaultFiring() const { return defaultFiring_; }
    const std::vector<Kernel::Neuron>& neurons() const { return neurons_; }
    const std::vector<Kernel::Firing>& firings() const { return firings_; }
    bool heterogeneous() const { return heterogeneous_; }
    std::uint64_t seed() const { return seed_; }
    ModelTime horizon() const { return horizon_; }

    const std::vector<Kernel::State>& states() const { return states_; }
    // The raw state of the neuron's "spontaneous" stream in the engine's random context.
    std::uint64_t spontaneousState(NodeId neuron) const { return spontaneous_.state(neuron); }
    const std::vector<PendingCandidate>& candidates() const { return candidates_; }
    // Raw "spontaneous" stream states per neuron imported from a resident run, accounted by
    // flushDeferredStreams.
    const std::vector<std::uint64_t>& deferredStreamStates() const { return deferredStreamStates_; }

    // The fire log as it stands, in commit order until fireLog() sorts it.
    const std::vector<FireRecord>& fireRecords() const { return fireLog_; }
    bool fireLogSorted() const { return fireLogSorted_; }

    const WindowCounters& counters() const { return counters_; }
    std::uint64_t windowCount() const { return counters_.windowCount; }
    std::uint64_t eventCount() const { return counters_.eventCount; }
    std::uint64_t processedCount() const { return counters_.processedCount; }
    std::uint64_t evaluatedCount() const { return counters_.evaluatedCount; }
    std::uint64_t acceptedCount() const { return counters_.acceptedCount; }

    IWindowPrepare* prepareHook() const { return prepare_; }
    IWindowCommit* commitHook() const { return commit_; }
    IWindowObserver* observerHook() const { return observer_; }
    void setPrepareHook(IWindowPrepare* hook) { prepare_ = hook; }
    void setCommitHook(IWindowCommit* hook) { commit_ = hook; }
    void setObserverHook(IWindowObserver* hook) { observer_ = hook; }

    const std::vector<JorvEvent>& observerEvents() const { return observerEvents_; }
    std::uint64_t observerCursor() const { return observerCursor_; }
    bool externalInput() const { return externalInput_; }

private:
    // Whether some neuron's or firing's parameters differ from the first's.
    static bool parametersDiffer(std::span<const Kernel::Neuron> neurons,
                                 std::span<const Kernel::Firing> firings);
    static bool parametersShared(std::span<const Kernel::Neuron> neurons,
                                 std::span<const Kernel::Firing> firings);
    void indexSpontaneousStreams();
    // Hands the store the candidates' handles after it was loaded or replaced.
    void adoptStoredCandidates();
    // Draws neuron i's candidate from 0 to the horizon with drive bound `bound` and stores it.
    void drawInitialCandidate(NodeId neuron, double bound);
    // Offers the advance to the backend's resident paths; true when the backend ran it.
    bool offerResident(IWindowBackend& backend, ModelTime until);
    void sortWindowByTarget();
    void takeWindowByTarget(BucketEventStore& store);
    void layOutTakenWindow();
    void buildWorks();
    void processWorks(IWindowBackend& backend, ModelTime windowEnd);
    void runFusedWindow(ModelTime windowEnd);
    // Whether the window just opened in `store` runs across threads by its ranges of targets.
    bool runsSharded(const BucketEventStore& store) const;
    void shardStore(BucketEventStore& store) const;
    void runShardedWindow(BucketEventStore& store, ModelTime windowEnd, ModelTime until);
    // Runs a window whose shards were drained and run, by runShardedWindow or ahead by the last commit.
    void runDrainedWindow(BucketEventStore& store, ModelTime windowEnd, ModelTime until);
    void drainShard(BucketEventStore& store, std::size_t shard);
    static std::size_t shardEventSlotsFor(std::size_t largest, std::size_t events, std::uint32_t shards);
    void sizeShardedWindow(const BucketEventStore& store);
    void runShard(std::size_t shard, ModelTime windowEnd, std::vector<FusedWindowChunk>& chunks);
    void commitShardedWindow(BucketEventStore& store, ModelTime until);
    void commitShardChunk(BucketEventStore& store, std::uint32_t shard, const FusedWindowChunk& chunk,
                          std::size_t end, std::uint64_t base);
    void buildCsr();
    void buildRangeRows(const BucketEventStore& store);
    void storeShardDeliveries(BucketEventStore& store, std::uint32_t shard, std::size_t chunks,
                              std::uint64_t first);
    std::uint64_t handlesBefore(std::size_t targets) const;
    bool runsParallel() const;
    std::size_t parallelChunkSize(std::size_t targets) const;
    void runFusedChunk(FusedWindowChunk& chunk, ModelTime windowEnd, bool prepare) const;
    void runLanes(FusedWindowChunk& chunk, ModelTime windowEnd) const;
    void runFusedTarget(FusedWindowChunk& chunk, std::size_t w, ModelTime windowEnd) const;
    void prepareFanOut(FusedWindowChunk& chunk, ModelTime windowEnd) const;
    void commitFusedChunk(const FusedWindowChunk& chunk);
    // rescheduleCandidate through `store`, the engine's, for a neuron of the graph.
    template <typename Store>
    void storeCandidate(Store& store, NodeId neuron, ModelTime time, double bound);
    void prefetchNeuron(NodeId neuron) const;
    void commitResults(const ScheduledCallback& onScheduled);
    static bool resultFails(const Kernel::WindowResult& r);
    // Commits one target's result; throws on its failure flags before changing anything of it. Its
    // spikes fan out along the graph.
    void commitTarget(NodeId neuron, const Kernel::WindowResult& r, const ScheduledCallback& onScheduled);
    // The part of commitTarget before the fan-out: checks, state, stream, counters and fires. Inlined
    // into the commit of every target.
    [[gnu::always_inline]] inline void commitTargetState(NodeId neuron, const Kernel::WindowResult& r);
    // Throws the error of a result for which resultFails holds.
    [[gnu::cold]] static void throwResultFailure(const Kernel::WindowResult& r);
    // Adds a result's counts to `counters`.
    static void tally(const Kernel::WindowResult& r, WindowCounters& counters) {
        counters.processedCount += static_cast<std::uint64_t>(r.processed_count);
        counters.evaluatedCount += static_cast<std::uint64_t>(r.evaluated_count);
        counters.acceptedCount += static_cast<std::uint64_t>(r.accepted_count);
    }
    // Observer sampling: the samples before t by decay of the committed states, and the samples inside
    // the window just committed by shadow runs of its targets.
    void sampleBefore(ModelTime t);
    void sampleInWindow(ModelTime windowEnd);
    void observeSample(const JorvEvent& sample, std::vector<Kernel::State>& shadow);

    SynapseGraph graph_;
    Kernel::Neuron defaultNeuron_;
    Kernel::Firing defaultFiring_;
    std::vector<Kernel::Neuron> neurons_;
    std::vector<Kernel::Firing> firings_;
    bool heterogeneous_ = false;
    // Every neuron's and firing's parameters equal the first's bit for bit, so the first stands for all.
    bool sharedParameters_ = false;
    std::uint64_t seed_;
    ModelTime horizon_;
    std::unique_ptr<IEventStore> store_;
    std::vector<Kernel::State> states_;
    Runtime::RandomContext random_;
    // Neuron i's "spontaneous" stream in random_, read and advanced once per work without a lookup;
    // random_'s copies of their states lag until a snapshot stores them.
    Runtime::RandomStreamBlock spontaneous_;
    std::vector<std::uint64_t> deferredStreamStates_;
    std::vector<PendingCandidate> candidates_;
    mutable std::vector<FireRecord> fireLog_;
    mutable bool fireLogSorted_ = true;
    // How many leading fires are known to be in order: a readout sorts only the fires after them and
    // merges, so reading the log after every window does not re-sort the whole run.
    mutable std::size_t fireLogSortedPrefix_ = 0;
    WindowCounters counters_;
    IWindowPrepare* prepare_ = nullptr;
    IWindowCommit* commit_ = nullptr;
    IWindowObserver* observer_ = nullptr;
    std::vector<JorvEvent> observerEvents_;
    std::uint64_t observerCursor_ = 0;
    bool externalInput_ = false;
    std::uint32_t threads_ = 1;
    std::size_t parallelWindowEvents_ = kParallelWindowEvents;

    // Buffers of the window loop, reused from window to window.
    std::vector<JorvEvent> window_;
    std::vector<std::uint64_t> targetOrder_;  // target << positionBits | position, sorted
    std::vector<std::uint64_t> sortScratch_;
    // Where each target's events begin in windowEvents_ (one past the last at the end), and the targets.
    std::vector<std::uint32_t> targetStarts_;
    std::vector<NodeId> windowTargets_;
    std::vector<FusedWindowChunk> fusedChunks_;
    // The store of the window running by shards, for the fan-outs made ahead; null otherwise.
    const BucketEventStore* shardedStore_ = nullptr;
    // The graph's deliveries by shard of the window running by shards, built before its threads start.
    const SynapseGraph::RangeRows* rangeRows_ = nullptr;
    // A prepared spike as one shard makes its deliveries: its first handle, and its part of the
    // graph's rows by shard.
    struct ShardSpike {
        NodeId source = 0;
        ModelTime time = 0;
        std::uint64_t handle = 0;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };
    // What one thread makes of a shard in a sharded window, on cache lines of its own: the threads
    // filling neighbouring shards' parts would otherwise take the lines from one another at every push.
    struct alignas(64) ShardPart {
        std::vector<JorvEvent> events;            // its events of the window in (target, time, handle) order
        std::vector<std::uint32_t> targetFirsts;  // where each of its targets' events begin among them
        bool strayTarget = false;                 // whether one lies outside the graph
        WindowCounters counters;                  // the counts and fires of its committed targets
        std::vector<FireRecord> fires;
        bool laidOut = false;        // whether its events are in its slots and its chunks have run
        std::size_t chunkCount = 0;  // its chunks, from its first chunk slot on
        std::size_t orderStart = 0;  // where its chunks begin in chunkOrder_
        std::vector<ShardSpike> spikes;  // the spikes whose deliveries it stores
    };
    void noteDrainedCandidates(FusedWindowChunk& chunk, const ShardPart& part) const;
    std::vector<ShardPart> shardParts_;
    // A sharded window gives every shard slots of its own in windowTargets_, targetStarts_,
    // windowEvents_ and the chunks, shard r's from r times these on, so that each shard's thread lays out
    // and runs its part without waiting for the others; the window's order is the slots' order.
    std::size_t shardTargetSlots_ = 0;  // its targets, plus one for the end of its last
    std::size_t shardEventSlots_ = 0;
    std::size_t shardChunkSlots_ = 0;
    // The chunks of the window run ahead while fusedChunks_ are committed; the two swap after.
    std::vector<FusedWindowChunk> aheadChunks_;
    // The chunks of a sharded window in window order.
    std::vector<std::size_t> chunkOrder_;
    // Per chunk of a sharded commit, its first handle counted from the window's first, and one past
    // the last.
    std::vector<std::uint64_t> chunkHandleBases_;
    // Whether shardParts_ hold the next window, which the last sharded commit's threads drained from the
    // store as they finished their shards, and that window's bounds.
    bool drainedAhead_ = false;
    ModelTime aheadStart_ = 0;
    ModelTime aheadEnd_ = 0;
    std::vector<WindowWork> works_;
    // Whether a prepare hook ran on works_, so that a reused work may carry an old drive.
    bool drivesMayHoldData_ = false;
    std::vector<Kernel::WindowEvent> windowEvents_;
    std::vector<Kernel::WindowResult> results_;
    std::vector<Kernel::State> preWindowStates_;
    std::vector<FireRecord> windowFires_;
    std::vector<Kernel::State> shadow_;
    std::vector<std::int64_t> pending_;
};

}  // namespace Trelvik::Core::Jorv
