// The window engine across threads: every network, run with 2, 3 and 8 threads and every window split
// over them, leaves what one thread leaves, bit for bit: the fire log, the counters, every stream, the
// checkpoint (store and handle counter included), what the hooks saw and, where a window fails, the
// error and everything committed before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/events/bucket_event_store.hpp"
#include "window_engine_fixture.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using namespace Testing;

constexpr std::uint64_t kNeurons = 800;
constexpr ModelTime kHorizon = 300 * kMs;
// A deterministic neuron of the varied networks without refractory hold.
constexpr NodeId kUnheld = 406;
// About a third of what the recurrent network takes over the run.
constexpr std::uint64_t kHandlesBeforeExhaustion = 20'000;
constexpr std::size_t kMedianWindowEvents = 217;

struct RunOutcome {
    std::vector<FireRecord> fires;
    WindowCounters counters;
    std::vector<std::uint64_t> streams;
    Blob checkpoint;
    std::string error;
    std::vector<std::string> hookLog;
    std::vector<FireRecord> committed;
    std::vector<JorvEvent> scheduled;
    std::vector<std::uint64_t> causes;
    std::vector<Kernel::State> sampledStates;
};

// Strengthens every synapse into a neuron that fired, after each window.
class PotentiatingHook final : public IWindowCommit {
public:
    explicit PotentiatingHook(SynapseGraph& graph) : graph_(graph) {}
    void commitWindow(ModelTime, ModelTime, std::span<const FireRecord> fires, const SynapseGraph&) override {
        for (const FireRecord& fire : fires) {
            for (const EdgeId edge : graph_.incomingEdges(fire.neuron)) {
                graph_.setWeightMagnitude(edge, std::min(graph_.synapse(edge).weight * 1.05f, 0.4f));
            }
        }
    }
    bool supportsResidentCommit() const override { return false; }
    void commitResident(ModelTime, ModelTime, std::span<const FireRecord>, std::span<const DeliveryCause>) override {}

private:
    SynapseGraph& graph_;
};

std::vector<Synapse> recurrentSynapses() {
    std::mt19937_64 random(4711);
    return randomSynapses(kNeurons, 40, random, [](Synapse& s, NodeId source, int, std::mt19937_64& draw) {
        s.inhibitory = source % 5 == 4;
        s.weight = s.inhibitory ? 0.3f : 0.08f;
        s.delay = kMs + static_cast<ModelTime>(draw() % (2 * kMs));
    });
}

// Leaky stochastic neurons sharing one parameter record (the input-group lanes take most targets), or
// each its own with adaptation, clearance and some deterministic ones (the scalar kernel).
std::unique_ptr<WindowEngine> recurrentEngine(std::uint32_t threads, bool varied,
                                              std::vector<Synapse> synapses = recurrentSynapses(),
                                              std::unique_ptr<IEventStore> store = nullptr, double hazard = 6.0) {
    std::vector<Kernel::Neuron> neurons(kNeurons);
    std::vector<Kernel::Firing> firings(kNeurons);
    for (NodeId i = 0; i < kNeurons; ++i) {
        neurons[i].tau_m = (varied ? 15 + static_cast<ModelTime>(i % 3) * 5 : 20) * kMs;
        neurons[i].refractory = 2 * kMs;
        neurons[i].adaptation_increment = varied ? 0.15 : 0.0;
        neurons[i].adaptation_clearance = varied && i % 2 == 0 ? 0.4 : 0.0;
        neurons[i].clearance_pulse = varied && i % 3 == 0 ? 0.05 : 0.0;
        firings[i].hazard = hazard;
        firings[i].hazard_beta = 2.0;
        if (varied && i % 7 == 0) {
            firings[i].deterministic = 1;
            firings[i].threshold = 0.4;
        }
    }
    if (varied) {
        neurons[kUnheld].refractory = 0;
    }
    auto engine = std::make_unique<WindowEngine>(SynapseGraph(kNeurons, std::move(synapses), kMs),
                                                 std::move(neurons), std::move(firings), 31, kHorizon,
                                                 std::move(store));
    // Every window across the threads, however few its events.
    engine->setThreads(threads, 1);
    return engine;
}

void advanceInSteps(WindowEngine& engine, RunOutcome& outcome, std::vector<ModelTime> steps = {70 * kMs, 190 * kMs,
                                                                                               kHorizon}) {
    CpuWindowBackend backend;
    try {
        for (const ModelTime until : steps) {
            engine.advance(backend, until);
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
}

RunOutcome outcomeOf(WindowEngine& engine, RunOutcome outcome) {
    outcome.fires = engine.fireLog();
    outcome.counters = engine.counters();
    for (NodeId i = 0; i < engine.neuronCount(); ++i) {
        outcome.streams.push_back(engine.spontaneousState(i));
    }
    outcome.checkpoint = engine.saveCheckpoint();
    return outcome;
}

RunOutcome plainRun(std::uint32_t threads, bool varied) {
    auto engine = recurrentEngine(threads, varied);
    RunOutcome outcome;
    for (NodeId i = 0; i < kNeurons; i += 40) {
        engine->insert(eventAt(static_cast<ModelTime>(i) * 100'000 + kMs, i, EventKind::kSensoryInput, 0.6));
    }
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

RunOutcome hookedRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    RecordingHooks hooks;
    hooks.attachTo(*engine);
    for (const ModelTime t : {15 * kMs + 300, 80 * kMs, 81 * kMs + kMs / 2, 250 * kMs}) {
        JorvEvent sample = eventAt(t, 0, EventKind::kObserverSample, 0.0);
        engine->declareObserverEvent(sample);
    }
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    outcome.hookLog = hooks.log;
    outcome.committed = hooks.committed;
    outcome.scheduled = hooks.scheduledEvents;
    outcome.causes = hooks.scheduledCauses;
    for (const RecordingHooks::Sample& sample : hooks.samples) {
        outcome.sampledStates.insert(outcome.sampledStates.end(), sample.states.begin(), sample.states.end());
    }
    return outcomeOf(*engine, std::move(outcome));
}

RunOutcome plasticRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    PotentiatingHook hook(engine->graph());
    RunOutcome outcome;
    engine->setCommitHook(&hook);
    advanceInSteps(*engine, outcome, {120 * kMs});
    // Then without a hook, on the fused path, with the weights learnt so far.
    engine->setCommitHook(nullptr);
    advanceInSteps(*engine, outcome, {kHorizon});
    return outcomeOf(*engine, std::move(outcome));
}

// A neuron without refractory hold driven by a burst fires more often in one window than the kernel
// allows, half-way through the run.
RunOutcome failingTargetRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, true);
    RunOutcome outcome;
    for (int k = 0; k < 12; ++k) {
        engine->insert(eventAt(100 * kMs + k * 50'000, kUnheld, EventKind::kSensoryInput, 5.0));
    }
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// One synapse whose delay carries every spike of its source past the end of model time: the fan-out
// throws after the source's earlier synapses delivered.
RunOutcome overflowingFanOutRun(std::uint32_t threads) {
    std::vector<Synapse> synapses = recurrentSynapses();
    Synapse far;
    far.source = 300;
    far.target = 5;
    far.weight = 0.1f;
    far.delay = std::numeric_limits<ModelTime>::max() - 1;
    synapses.insert(synapses.begin() + 300 * 40 + 20, far);
    auto engine = recurrentEngine(threads, false, std::move(synapses));
    RunOutcome outcome;
    engine->insert(eventAt(50 * kMs, 300, EventKind::kSensoryInput, 3.0));
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// Every seventh synapse reaches far beyond a ring of eight buckets: its deliveries wait in the overflow
// list and come back into the ring as the cursor nears them.
RunOutcome farDeliveryRun(std::uint32_t threads) {
    std::vector<Synapse> synapses = recurrentSynapses();
    for (std::size_t e = 0; e < synapses.size(); e += 7) {
        synapses[e].delay = (20 + static_cast<ModelTime>(e % 5)) * kMs;
    }
    auto engine = recurrentEngine(threads, false, std::move(synapses), std::make_unique<BucketEventStore>(kMs, 8));
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// The handle counter runs out part-way, at a delivery or a candidate of some target inside a window.
RunOutcome exhaustedHandlesRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    IEventStore& store = engine->store();
    store.reserveSequence(~std::uint64_t{0} - store.nextSequence() - kHandlesBeforeExhaustion);
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// Windows of about the median event count: they run across threads and on the calling thread in turn.
RunOutcome mixedWindowRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    engine->setThreads(threads, kMedianWindowEvents);
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);

    return outcomeOf(*engine, std::move(outcome));
}

// Rare spontaneous firing and bursts of input some milliseconds apart: between the bursts' echoes lie
// windows without a live event, which the commit before them finds as it looks ahead. With
// `fewestEvents`, only a burst's window opens across threads, and its fading echo, run ahead, falls
// back to the calling thread.
RunOutcome quietStretchRun(std::uint32_t threads, std::size_t fewestEvents = 1) {
    auto engine = recurrentEngine(threads, false, recurrentSynapses(), nullptr, 0.002);
    engine->setThreads(threads, fewestEvents);
    for (ModelTime t = 5 * kMs; t < 200 * kMs; t += 23 * kMs) {
        for (NodeId i = 0; i < kNeurons; i += 2) {
            engine->insert(eventAt(t + static_cast<ModelTime>(i) * 1000, i, EventKind::kSensoryInput, 6.0));
        }
    }
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// An input to a neuron beyond the graph, part-way: the window holding it fails before anything of it
// is committed, in whichever shard and step it is drained.
RunOutcome strayTargetRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    engine->insert(eventAt(100 * kMs + 300, kNeurons + 3, EventKind::kSensoryInput, 0.5));
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// Now and then a burst of inputs into a few neurons of the first range of targets: their window holds
// far more events in one range than any window before.
RunOutcome lopsidedBurstRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    for (ModelTime t = 60 * kMs; t < kHorizon; t += 70 * kMs) {
        for (int k = 0; k < 600; ++k) {
            engine->insert(eventAt(t + k * 1000, static_cast<NodeId>(k % 10), EventKind::kSensoryInput, 0.01));
        }
    }
    RunOutcome outcome;
    advanceInSteps(*engine, outcome);
    return outcomeOf(*engine, std::move(outcome));
}

// Synapses that never deliver, and a group of them muted at first and turned up and down between
// runs: each run's fan-out skips what the graph skips then.
RunOutcome mutedSynapsesRun(std::uint32_t threads) {
    std::vector<Synapse> synapses = recurrentSynapses();
    std::vector<EdgeId> group;
    for (std::size_t e = 0; e < synapses.size(); ++e) {
        if (e % 11 == 0) {
            synapses[e].enabled = false;
        } else if (e % 3 == 0) {
            group.push_back(e);
        }
    }
    auto engine = recurrentEngine(threads, false, std::move(synapses));
    engine->graph().addEdgeGroup("muted", std::move(group));
    engine->setNamedEdgeGroupGain("muted", 0.0);
    RunOutcome outcome;
    advanceInSteps(*engine, outcome, {90 * kMs});
    engine->setNamedEdgeGroupGain("muted", 1.0);
    advanceInSteps(*engine, outcome, {180 * kMs});
    engine->setNamedEdgeGroupGain("muted", 0.25);
    advanceInSteps(*engine, outcome, {kHorizon});
    return outcomeOf(*engine, std::move(outcome));
}

// Synapses added between runs: the index and the rows by target range are built again, across the
// threads, before the next window fans out, and put the new synapses after the old in each row.
RunOutcome grownGraphRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, false);
    RunOutcome outcome;
    advanceInSteps(*engine, outcome, {90 * kMs});
    std::vector<Synapse> added;
    for (NodeId source = 0; source < kNeurons; source += 3) {
        Synapse s;
        s.source = source;
        s.target = (source * 7 + 11) % kNeurons;
        s.weight = 0.12f;
        s.delay = kMs + static_cast<ModelTime>(source % 4) * 250'000;
        added.push_back(s);
    }
    engine->graph().addSynapses(added);
    advanceInSteps(*engine, outcome, {kHorizon});
    return outcomeOf(*engine, std::move(outcome));
}

// A checkpoint taken part-way and restored into a fresh engine, which runs on.
RunOutcome restoredRun(std::uint32_t threads) {
    auto engine = recurrentEngine(threads, true);
    engine->insert(eventAt(150 * kMs, 5, EventKind::kSpontaneousCandidate, 2.0));
    RunOutcome outcome;
    advanceInSteps(*engine, outcome, {40 * kMs, 130 * kMs});
    const Blob middle = engine->saveCheckpoint();
    engine = recurrentEngine(threads, true);
    EXPECT_TRUE(engine->loadCheckpoint(BlobCursor(middle)));
    advanceInSteps(*engine, outcome, {200 * kMs, kHorizon});
    return outcomeOf(*engine, std::move(outcome));
}

struct NetworkCase {
    const char* name;
    std::function<RunOutcome(std::uint32_t)> run;
    bool fails;
};

TEST(WindowEngineThreads, EveryNetworkRunsTheSameOnAnyThreadCount) {
    const std::vector<NetworkCase> cases = {
        {"recurrent, shared parameters", [](std::uint32_t t) { return plainRun(t, false); }, false},
        {"recurrent, varied and adapting", [](std::uint32_t t) { return plainRun(t, true); }, false},
        {"hooks and observer samples", hookedRun, false},
        {"plastic", plasticRun, false},
        {"a failing target", failingTargetRun, true},
        {"a fan-out past the end of time", overflowingFanOutRun, true},
        {"restored from a checkpoint", restoredRun, false},
        {"deliveries beyond the ring", farDeliveryRun, false},
        {"handles exhausted", exhaustedHandlesRun, true},
        {"windows across threads and not", mixedWindowRun, false},
        {"quiet stretches", [](std::uint32_t t) { return quietStretchRun(t); }, false},
        {"quiet stretches, bursts alone across threads", [](std::uint32_t t) { return quietStretchRun(t, 300); },
         false},
        {"an input beyond the graph", strayTargetRun, true},
        {"bursts into one range of targets", lopsidedBurstRun, false},
        {"muted synapses, a gain changed between runs", mutedSynapsesRun, false},
        {"synapses added between runs", grownGraphRun, false},
    };
    for (const NetworkCase& network : cases) {
        SCOPED_TRACE(network.name);
        const RunOutcome serial = network.run(1);
        EXPECT_EQ(!serial.error.empty(), network.fails) << serial.error;
        EXPECT_GT(serial.fires.size(), 100U);
        for (const std::uint32_t threads : {2U, 3U, 8U}) {
            SCOPED_TRACE(threads);
            const RunOutcome parallel = network.run(threads);
            EXPECT_EQ(parallel.error, serial.error);
            EXPECT_TRUE(parallel.fires == serial.fires);
            EXPECT_EQ(parallel.counters, serial.counters);
            EXPECT_TRUE(parallel.streams == serial.streams);
            EXPECT_TRUE(parallel.checkpoint == serial.checkpoint);
            EXPECT_EQ(parallel.hookLog, serial.hookLog);
            EXPECT_TRUE(parallel.committed == serial.committed);
            EXPECT_TRUE(parallel.scheduled == serial.scheduled);
            EXPECT_EQ(parallel.causes, serial.causes);
            EXPECT_TRUE(std::equal(parallel.sampledStates.begin(), parallel.sampledStates.end(),
                                   serial.sampledStates.begin(), serial.sampledStates.end(),
                                   [](const Kernel::State& a, const Kernel::State& b) {
                                       return std::memcmp(&a, &b, sizeof a) == 0;
                                   }));
        }
    }
}

TEST(WindowEngineThreads, RefusesNoThreads) {
    WindowEngine engine = silentEngine(2);
    EXPECT_THROW(engine.setThreads(0), WindowEngineError);
    EXPECT_EQ(engine.threads(), 1U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
