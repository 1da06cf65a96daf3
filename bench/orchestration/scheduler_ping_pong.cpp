// Two engines bounce one message back and forth over connections with delay 1, so every transition is
// one message delivery, one engine step and one single-message batch. Run lengths from 2^14 to about
// 10^6 transitions show whether the per-transition cost grows with the length of the run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"
#include "support/null_engine.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

// The recorder and the scheduler of a run are both given this value, just as the recorder and the
// engines' replies share the identity below.
constexpr std::uint64_t kEvidence = 0xBE4C;
const std::string kIdentity = "public-system";

PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    // Schema and shape are repeated in the payload descriptor that PingPongEngine fills in; change
    // them together.
    p.schema = "bench/1";
    p.shape = {1};
    return p;
}

SystemSpec pingPongSpec() {
    SystemSpec spec;
    spec.name = "ping-pong";
    for (const char* id : {"a", "b"}) {
        EngineSpec engine;
        engine.id = id;
        engine.configHash = std::string("config-") + id;
        engine.ports = {port("in", PortDirection::Input), port("out", PortDirection::Output)};
        spec.engines.push_back(std::move(engine));
    }
    // The two connections close a ring: "ab" leads from a's output to b's input, and "ba" leads
    // back. As each work item yields one publication, a single message circulates and the queue
    // capacity of 4 is never reached.
    for (const auto& [id, from, to] : {std::tuple{"ab", "a", "b"}, std::tuple{"ba", "b", "a"}}) {
        ConnectionSpec connection;
        connection.id = id;
        connection.from = {from, "out"};
        connection.to = {to, "in"};
        connection.delayNs = 1;
        connection.queueCapacity = 4;
        connection.overflow = OverflowPolicy::Block;
        spec.connections.push_back(std::move(connection));
    }
    return spec;
}

// Answers every item with one publication on its outgoing connection.
class PingPongEngine final : public Testing::NullEngine {
public:
    // Fills in the reply once, so that a step only has to copy it. The payload is a handle written
    // by hand, with no tensor store behind it, and its owner epoch has to agree with the epoch
    // this engine is bound under in PingPongRun: 1 for a, 2 for b.
    PingPongEngine(std::string connection, std::uint64_t epoch) {
        reply_.connectionId = std::move(connection);
        reply_.provenance = "engine:bench";
        reply_.replayIdentity = kIdentity;
        reply_.payload.storeId = "bench-store";
        reply_.payload.slot = 1;
        reply_.payload.generation = 1;
        reply_.payload.ownerEpoch = epoch;
        reply_.payload.descriptor.schema = "bench/1";
        reply_.payload.descriptor.shape = {1};
        reply_.payload.sealed = true;
    }
    WorkResult processWork(const WorkItem&) override {
        WorkResult result;
        result.publications.push_back(reply_);
        return result;
    }

private:
    Publication reply_;
};

// A bus that only hands each message over after delay 1, without checks or all-or-nothing copies: it
// shows the scheduler's own share of a transition.
class HandOverBus final : public IMessageBus {
public:
    // The store is ignored; the parameter is there so that PingPongRun can construct either bus
    // with the same arguments.
    HandOverBus(const SystemSpec& spec, TensorStore*) {
        for (const ConnectionSpec& connection : spec.connections) {
            connections_.emplace(connection.id, connection);
        }
    }
    PublishResult publish(const PublishRequest&) override { return {PublishStatus::Rejected, {}, "unused"}; }
    // Turns each request into a message that becomes visible at its model time plus the
    // connection's delay: one published at 5 with delay 1 can be taken from 6 on. An unknown
    // connection id makes at() throw. Messages are appended in the order they arrive, without
    // sorting.
    BatchPublishResult publishBatch(std::span<const PublishRequest> requests) override {
        BatchPublishResult result;
        for (const PublishRequest& request : requests) {
            const ConnectionSpec& connection = connections_.at(request.connectionId);
            BusMessage message;
            message.id = {request.producerEpoch, counter_++};
            message.connectionId = request.connectionId;
            message.sourceEngine = connection.from.engine;
            message.destinationEngine = connection.to.engine;
            message.visibleTime = request.modelTime + connection.delayNs;
            message.connectionSequence = sequence_++;
            message.payload = request.payload;
            result.ids.push_back(message.id);
            queue_.push_back(std::move(message));
        }
        return result;
    }
    std::optional<BusMessage> peekNextVisible(std::int64_t) const override { return std::nullopt; }
    // Looks only at the front of the queue. That suffices because both connections have the same
    // delay, so messages published in time order also become visible in that order; with unequal
    // delays a later message at the front could hide an earlier one.
    std::optional<BusMessage> takeNextVisible(std::int64_t time) override {
        if (queue_.empty() || queue_.front().visibleTime > time) {
            return std::nullopt;
        }
        std::optional<BusMessage> message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }
    std::optional<std::int64_t> nextVisibleTime() const override {
        return queue_.empty() ? std::nullopt : std::optional<std::int64_t>(queue_.front().visibleTime);
    }
    std::uint8_t withdraw(const MessageId&) override { return 2; }
    std::uint64_t pendingCount() const override { return queue_.size(); }

private:
    std::map<std::string, ConnectionSpec, std::less<>> connections_;
    std::deque<BusMessage> queue_;
    std::uint64_t counter_ = 0;
    std::uint64_t sequence_ = 0;
};

// No recorder; one that keeps every event of the run; or the run's own setting, which closes after
// 65,536 events and refuses the rest.
enum class Tracing { None, Everything, RunCapacity };

// One fresh system per measured run; building and destroying it stays outside the measurement.
template <typename Bus>
struct PingPongRun {
    PingPongRun(const SystemSpec& spec, std::int64_t transitions, Tracing tracing) : bus(spec, nullptr) {
        if (tracing != Tracing::None) {
            // One slot more than the number of transitions, for example 16,385 for a run of
            // 16,384; runPingPong then checks that the trace is complete.
            const std::uint64_t capacity =
                tracing == Tracing::Everything ? static_cast<std::uint64_t>(transitions) + 1 : 65536;
            recorder = std::make_unique<TraceRecorder>(capacity, kTraceOverflowClose, graphHash(spec),
                                                       kEvidence, kIdentity);
        }
        // The scheduler receives plain pointers to the bus, the engines and the recorder, and the
        // recorder pointer is null when tracing is off.
        scheduler = std::make_unique<SerialLogicalScheduler>(
            spec, &bus,
            std::map<Id<EngineTag>, EngineBinding>{{Id<EngineTag>("a"), {1, &a}},
                                                   {Id<EngineTag>("b"), {2, &b}}},
            1024, std::map<std::string, AdapterBinding>{}, nullptr, recorder.get(), kEvidence);
        // The root item sets the ball rolling: without it no message would ever be published and
        // there would be nothing to run.
        WorkItem root;
        root.engineId = "a";
        root.label = "public-root:a";
        scheduler->schedule(root);
    }

    // Declaration order matters: members are destroyed in reverse, so the scheduler goes before
    // the recorder, engines and bus it was given pointers to. Those pointers also require the
    // struct to stay at one address, which holding it through a unique_ptr ensures.
    Bus bus;
    PingPongEngine a{"ab", 1};
    PingPongEngine b{"ba", 2};
    std::unique_ptr<TraceRecorder> recorder;
    std::unique_ptr<SerialLogicalScheduler> scheduler;
};

template <typename Bus>
void runPingPong(benchmark::State& state, Tracing tracing) {
    const std::int64_t transitions = state.range(0);
    const SystemSpec spec = pingPongSpec();
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<PingPongRun<Bus>>(spec, transitions, tracing);
        state.ResumeTiming();

        // The root runs at 0 and every reply one nanosecond later.
        const std::uint64_t ran = run->scheduler->runUntil(transitions - 1);
        benchmark::DoNotOptimize(ran);

        state.PauseTiming();
        // Work item k runs at time k, so a limit of 16,383 covers times 0 to 16,383, which is
        // 16,384 transitions. The reply to the last one stays pending. Any other count means the
        // chain broke or the timing differs, and the rate below would be wrong.
        if (ran != static_cast<std::uint64_t>(transitions)) {
            state.SkipWithError("ping-pong ran a different number of transitions");
        }
        // Only the mode that keeps everything must end with a complete trace; the run's own
        // capacity is meant to be exceeded by the longest run.
        if (tracing == Tracing::Everything && !run->recorder->complete()) {
            state.SkipWithError("trace overflowed");
        }
        // Destroys the system while the clock is still paused; left to the end of the loop body,
        // the teardown would fall after ResumeTiming and be measured.
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * transitions);
}

void BM_PingPong(benchmark::State& state) {
    runPingPong<SerialMessageBus>(state, Tracing::None);
}
void BM_PingPongWithRecorder(benchmark::State& state) {
    runPingPong<SerialMessageBus>(state, Tracing::Everything);
}
void BM_PingPongWithRunRecorder(benchmark::State& state) {
    runPingPong<SerialMessageBus>(state, Tracing::RunCapacity);
}
void BM_PingPongHandOverBus(benchmark::State& state) {
    runPingPong<HandOverBus>(state, Tracing::None);
}
void BM_PingPongHandOverBusWithRecorder(benchmark::State& state) {
    runPingPong<HandOverBus>(state, Tracing::Everything);
}

// Gives 16,384, 131,072 and 1,000,000 transitions. The items per second should stay level across
// them if the cost of a transition does not depend on run length.
void runLengths(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1 << 14)->Arg(1 << 17)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

// From a short run to the run's cap of 65,536 events, where the recorder is full but still taking
// events, and beyond it.
void runRecorderLengths(benchmark::internal::Benchmark* benchmark) {
    // The last length, 131,072, is twice the recorder's capacity.
    benchmark->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 17)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PingPong)->Apply(runLengths);
BENCHMARK(BM_PingPongWithRecorder)->Apply(runLengths);
BENCHMARK(BM_PingPongWithRunRecorder)->Apply(runRecorderLengths);
// Set against BM_PingPong at the same lengths, the difference in time is what SerialMessageBus
// adds over a plain hand-over.
BENCHMARK(BM_PingPongHandOverBus)->Apply(runLengths);
BENCHMARK(BM_PingPongHandOverBusWithRecorder)->Apply(runLengths);

}  // namespace
