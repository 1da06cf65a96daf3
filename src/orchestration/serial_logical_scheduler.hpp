#pragma once
// The main loop of a running system. Keeps pending work in canonical key order, delivers bus messages
// as message work once they are visible, runs one engine transition at a time (adapters on the way,
// all of its messages in one all-or-nothing batch, then commit or abort), logs every executed
// transition, traces the committed ones and stops zero-time livelocks. Serial and deterministic.
//
// Not owned, and must outlive the scheduler: the bus, the engines and adapters of the bindings, the
// store, the trace sink and the commit observer.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/adapter.hpp"
#include "orchestration/engine.hpp"
#include "orchestration/id.hpp"
#include "orchestration/logical_scheduler.hpp"
#include "orchestration/message_bus.hpp"
#include "orchestration/scheduler_commit_observer.hpp"
#include "orchestration/system_spec.hpp"
#include "orchestration/trace_sink.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

struct EngineBinding {
    std::uint64_t epoch = 0;
    IEngine* engine = nullptr;
};

struct AdapterBinding {
    std::uint64_t epoch = 0;
    IAdapter* adapter = nullptr;
};

// The replay identity of the work event of a transition that published nothing.
inline constexpr std::string_view kDefaultWorkEventIdentity{"orchestration"};

class SerialLogicalScheduler final : public ILogicalScheduler {
public:
    // Raises std::invalid_argument for an invalid spec, a zero limit, bindings that do not match the
    // declared engines and adapters one to one, or declared adapters without a store.
    SerialLogicalScheduler(SystemSpec spec, IMessageBus* bus, const std::map<Id<EngineTag>, EngineBinding>& engines,
                           std::uint64_t zeroTimeTransitionLimit,
                           const std::map<std::string, AdapterBinding>& adapters, TensorStore* store,
                           ITraceSink* traceSink, std::uint64_t evidenceHash,
                           std::string workEventIdentity = std::string(kDefaultWorkEventIdentity));

    SerialLogicalScheduler(const SerialLogicalScheduler&) = delete;
    SerialLogicalScheduler& operator=(const SerialLogicalScheduler&) = delete;

    void schedule(WorkItem item) override;
    std::uint64_t runUntil(std::int64_t horizon) override;
    // Every executed transition's record, in execution order, unless limitCommitLog bounded it.
    const std::vector<CommitRecord>& commitLog() const override { return commitLog_; }

    // From now on the log keeps the records of at least the `keep` most recent transitions and never
    // more than twice that (one, for a `keep` of 0), letting the oldest go first: for a caller that
    // reads the counts below rather than the records, and would otherwise hold one record per
    // transition for as long as the run goes on.
    void limitCommitLog(std::size_t keep);
    // Records let go by the limit.
    std::uint64_t droppedCommitRecords() const noexcept { return droppedCommitRecords_; }
    // Records of transitions that failed or raised, those let go included.
    std::uint64_t uncommittedRecords() const noexcept { return uncommittedRecords_; }

    SchedulerSnapshot snapshot() const;
    // The model time of the last work item taken; 0 before any.
    std::int64_t now() const noexcept { return now_; }

    // Told of every committed transition; set by the owner after construction, may stay null.
    ISchedulerCommitObserver* commitObserver = nullptr;

private:
    struct BoundEngine {
        EngineBinding binding;
        const EngineSpec* spec = nullptr;
    };
    struct Route {
        std::string sourceEngine;
        const AdapterSpec* adapter = nullptr;
    };
    struct AdapterSnapshot {
        IAdapter* adapter = nullptr;
        std::vector<std::uint8_t> bytes;
    };
    // What one transition accumulates before its batch goes to the bus.
    struct Transition {
        std::vector<PublishRequest> requests;
        std::vector<const AdapterSpec*> requestAdapters;  // parallel to requests; null without adapter
        std::vector<AdapterSnapshot> snapshots;
        std::vector<PayloadHandle> adapterInputs;
        std::vector<PayloadHandle> adapterOutputs;

        void clear() noexcept {
            requests.clear();
            requestAdapters.clear();
            snapshots.clear();
            adapterInputs.clear();
            adapterOutputs.clear();
        }
    };
    // The last few "engine/label" texts of the current instant, oldest first, for the livelock error.
    class CausalTail {
    public:
        static constexpr std::size_t kCapacity = 8;
        void clear() noexcept { size_ = 0; }
        void push(std::string_view engineId, std::string_view label);
        std::string describe() const;

    private:
        std::array<std::string, kCapacity> texts_;
        std::size_t start_ = 0;
        std::size_t size_ = 0;
    };

    using QueueNode = std::set<WorkItem, WorkOrder>::node_type;

    void bindEngines(const std::map<Id<EngineTag>, EngineBinding>& engines);
    void bindAdapters(const std::map<std::string, AdapterBinding>& adapters);
    // The declared adapter a connection goes through, if any.
    const AdapterSpec* findAdapter(const ConnectionSpec& connection) const;

    // A node of an item that already ran, or a new one: steady-state scheduling allocates no node.
    QueueNode spareNode();
    // The checks of schedule that remain once the target engine is known, then the insertion.
    void enqueue(QueueNode node, const BoundEngine& engine);
    void deliverVisibleMessages(std::int64_t time);
    // Executes one taken item; false when its batch met a full block queue and it must go back.
    bool runTransition(const WorkItem& item);
    // A new commit-log entry for the item, built in place; its ids and reason are still empty.
    CommitRecord& appendRecord(const WorkItem& item, CommitStatus status);
    void countInstant(const WorkItem& item);
    const BoundEngine& boundEngine(std::string_view engineId) const;
    // Fills `transition.requests`; returns a refusal text, or nothing when every publication passed.
    std::optional<std::string_view> buildRequests(const WorkItem& item, const BoundEngine& engine,
                                                  WorkResult& result, Transition& transition);
    // Runs the connection's adapter on `input` and fills the request's payload, provenance and time
    // from its result; false when the adapter produced no output and the publication is skipped.
    bool runAdapter(const AdapterSpec& adapter, const WorkItem& item, const BoundEngine& engine,
                    const PayloadHandle& input, PublishRequest& request, Transition& transition);
    std::optional<std::string_view> checkWakeups(const WorkItem& item, const WorkResult& result) const;
    void undoAdapters(Transition& transition) noexcept;
    void retireUnhandledMessage(const WorkItem& item) noexcept;
    void traceCommitted(const WorkItem& item, const BoundEngine& engine, const WorkResult& result,
                        const Transition& transition, const std::vector<MessageId>& ids) noexcept;

    SystemSpec spec_;
    IMessageBus* bus_;
    std::map<std::string, BoundEngine, std::less<>> engines_;
    std::map<std::string, AdapterBinding, std::less<>> adapters_;
    TensorStore* store_;
    std::map<std::string, Route, std::less<>> routes_;
    std::set<WorkItem, WorkOrder> queue_;
    std::vector<CommitRecord> commitLog_;
    std::optional<std::size_t> commitLogLimit_;
    std::uint64_t droppedCommitRecords_ = 0;
    std::uint64_t uncommittedRecords_ = 0;
    std::int64_t now_ = 0;
    std::uint64_t nextTransitionId_ = 0;
    std::uint64_t zeroTimeTransitionLimit_;
    std::uint64_t instantTransitions_ = 0;
    std::optional<std::int64_t> instant_;
    CausalTail causalTail_;
    ITraceSink* traceSink_;
    std::uint64_t graphHash_;
    std::uint64_t evidenceHash_;
    std::string workEventIdentity_;
    Transition transition_;  // reused between transitions to keep their buffers
    QueueNode spareNode_;
    TraceEvent traceEvent_;  // the fields every traced event of this scheduler shares are set once
};

}  // namespace Trelvik::Core::Orchestration
