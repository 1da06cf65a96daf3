/*
 * Drives WindowEngine through its public calls and checks what it hands to the backend and hooks
 * and what it keeps afterwards. Most tests use a ScriptedBackend: events go in through insert,
 * advance gathers them into windows, and the recorded works, the hook log and the engine's
 * counters show the outcome. They follow the engine's course from construction and first
 * candidates through forming and committing windows to the resident paths and imports. The last
 * tests run whole recurrent networks on the CPU kernel and reduce each run to one digest, which
 * catches changes that no single check looks for.
 */
#include "jorv/engine/window_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/events/bucket_event_store.hpp"
#include "random/split_mix64.hpp"
#include "support/error_text.hpp"
#include "window_engine_fixture.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Core::Testing::errorOf;
using namespace Testing;

TEST(WindowEngine, ConstructionFailsInCheckOrder) {
    const auto build = [](std::uint64_t nodes, std::size_t neurons, ModelTime horizon,
                          std::optional<ModelTime> dMin) {
        // Captures by value because the action runs after build has returned, when references to
        // its parameters would dangle. Construction waits until errorOf calls the action and can
        // catch the exception.
        return [=] {
            WindowEngine(SynapseGraph(nodes, {}, dMin), std::vector<Kernel::Neuron>(neurons),
                         std::vector<Kernel::Firing>(nodes), 1, horizon);
        };
    };
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string message;
    };
    // The first row breaks two rules at once, a zero horizon and one neuron for two nodes, and
    // expects the horizon message. That fixes the order of the two checks.
    const std::vector<Case> cases = {
        {"horizon before counts", build(2, 1, 0, kMs), "the window engine needs a positive horizon"},
        {"neuron count", build(2, 1, 10, kMs), "per-neuron parameter count does not match graph"},
        {"firing count",
         [] {
             // Written out because build sizes the firings by the node count and so cannot produce
             // a wrong number of them.
             WindowEngine(SynapseGraph(2, {}, kMs), std::vector<Kernel::Neuron>(2),
                          std::vector<Kernel::Firing>(3), 1, 10);
         },
         "per-neuron parameter count does not match graph"},
        {"no d_min", build(2, 2, 10, std::nullopt), "the graph has no d_min, so no window can be formed"},
        {"valid", build(2, 2, 10, kMs), "<no error>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf<WindowEngineError>(c.action), c.message) << c.what;
    }
}

TEST(WindowEngine, UsesAGivenStoreEvenWithoutDMin) {
    auto store = std::make_unique<BucketEventStore>(3 * kMs, 8);
    // Ownership moves into the engine below, so the address is noted first. Comparing addresses
    // shows that the engine works on this very store and not on one it made itself.
    const IEventStore* given = store.get();
    WindowEngine engine(SynapseGraph(1, {}), {Kernel::Neuron{}}, {silentFiring()}, 1, 10 * kMs,
                        std::move(store));
    EXPECT_EQ(&engine.store(), given);
}

TEST(WindowEngine, DetectsHeterogeneousParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<Kernel::Neuron> neurons;
        std::vector<Kernel::Firing> firings;
        bool heterogeneous;
    };
    Kernel::Neuron otherTau;
    otherTau.tau_m = 5;
    Kernel::Neuron otherFlag;
    otherFlag.explicit_memory = 1;
    Kernel::Firing otherHazard;
    otherHazard.hazard = 2.0;
    // Parameters are compared by value, and NaN is unequal to itself. Two neurons sharing a NaN
    // threshold therefore count as different, which a comparison of bytes would miss. With a
    // single neuron there is no pair to compare, so the same threshold leaves the engine
    // homogeneous.
    Kernel::Firing nanThreshold;
    nanThreshold.threshold = nan;
    // In the integer row the odd neuron is the third of three, so a check that looked at the first
    // pair alone would fail it.
    const std::vector<Case> cases = {
        {"identical", std::vector<Kernel::Neuron>(3), std::vector<Kernel::Firing>(3), false},
        {"one neuron", {otherTau}, {nanThreshold}, false},
        {"integer field", {Kernel::Neuron{}, Kernel::Neuron{}, otherTau}, std::vector<Kernel::Firing>(3), true},
        {"byte field", {Kernel::Neuron{}, otherFlag}, std::vector<Kernel::Firing>(2), true},
        {"firing field", std::vector<Kernel::Neuron>(2), {Kernel::Firing{}, otherHazard}, true},
        {"equal NaN thresholds", std::vector<Kernel::Neuron>(2), {nanThreshold, nanThreshold}, true},
    };
    for (const Case& c : cases) {
        const std::uint64_t n = c.neurons.size();
        WindowEngine engine(SynapseGraph(n, {}, kMs), c.neurons, c.firings, 1, 10 * kMs);
        EXPECT_EQ(engine.heterogeneous(), c.heterogeneous) << c.what;
    }
}

// Stochastic neurons with a high hazard find a candidate before a long horizon; a deterministic one
// never has one. Candidate events take the store's first handles in neuron order.
TEST(WindowEngine, InitialCandidatesTakeTheFirstHandlesInNeuronOrder) {
    Kernel::Firing busy;
    busy.hazard = 1000.0;
    std::vector<Kernel::Firing> firings = {busy, silentFiring(), busy, busy};
    WindowEngine engine(SynapseGraph(4, {}, kMs), std::vector<Kernel::Neuron>(4), firings, 5, 1000 * kMs);
    const std::vector<PendingCandidate>& c = engine.candidates();
    EXPECT_EQ(c[0].handle, 0U);
    // The deterministic neuron keeps an empty candidate and uses up no handle, which is why neuron
    // 2 gets handle 1 and not 2.
    EXPECT_EQ(c[1], PendingCandidate{});
    EXPECT_EQ(c[2].handle, 1U);
    EXPECT_EQ(c[3].handle, 2U);
    EXPECT_EQ(engine.store().nextSequence(), 3U);
    for (const NodeId i : {0, 2, 3}) {
        EXPECT_GT(c[i].time, 0) << i;
        EXPECT_GT(c[i].bound, 0.0) << i;
    }
    // The draws are accounted in the neuron's stream, which now differs from its seed.
    EXPECT_NE(engine.spontaneousState(0), spontaneousSeed(5, 0));
    // Nothing was drawn for the deterministic neuron, so its stream still stands at the seed.
    EXPECT_EQ(engine.spontaneousState(1), spontaneousSeed(5, 1));
    EXPECT_FALSE(engine.externalInput());
}

// One neuron without synapses: the store takes the declared d_min, and every window holds only the
// neuron's own candidate event, the one the previous window scheduled.
TEST(WindowEngine, ALoneNeuronRunsOnItsCandidatesAlone) {
    Kernel::Firing busy;
    busy.hazard = 200.0;
    WindowEngine engine(SynapseGraph(1, {}, 2 * kMs), {Kernel::Neuron{}}, {busy}, 9, 200 * kMs);
    ScriptedBackend backend;
    // Entry k is the handle that window k must contain. The constructor's candidate is the first,
    // and each advance adds the one it leaves behind.
    std::vector<std::uint64_t> scheduled = {engine.candidates()[0].handle};
    // Ends when no candidate is left before the horizon, or after 20 windows.
    while (engine.candidates()[0].handle != kNoCauseHandle && engine.windowCount() < 20) {
        scheduled.push_back(kNoCauseHandle);
        // The until of an advance is exclusive, so one nanosecond is added to take in the
        // candidate itself.
        engine.advance(backend, engine.candidates()[0].time + 1);
        scheduled.back() = engine.candidates()[0].handle;
    }
    ASSERT_GE(backend.windows.size(), 5U);
    for (std::size_t k = 0; k < backend.windows.size(); ++k) {
        const ReceivedWindow& w = backend.windows[k];
        ASSERT_EQ(w.events.size(), 1U) << k;
        EXPECT_EQ(w.events[0].kind, KernelEventKind::Candidate) << k;
        EXPECT_EQ(w.events[0].handle, scheduled[k]) << k;
        // Windows stay on the grid of the 2 ms d_min even though each advance stops at an
        // arbitrary time inside one.
        EXPECT_EQ(w.windowEnd % (2 * kMs), 0) << k;
    }
    EXPECT_GT(engine.fireLog().size(), 0U);
}

// Events are inserted out of order in target and time, and the backend must get them grouped.
// Silent neurons take no handles, so the seven inserts receive 0 to 6 in the order written, and
// the expected rows can name them.
TEST(WindowEngine, HandsTheBackendOneWorkPerTargetInAscendingOrder) {
    WindowEngine engine = silentEngine(5);
    engine.insert(eventAt(2 * kMs + 300, 3, 6));            // force
    engine.insert(eventAt(2 * kMs + 100, 1, 0, 0.25));      // delivery
    engine.insert(eventAt(2 * kMs + 100, 3, 7, 2.9e6));     // hold, aux truncated
    engine.insert(eventAt(2 * kMs + 100, 3, 8, -1.5));      // clearance
    engine.insert(eventAt(2 * kMs + 50, 3, 1));             // a candidate kind from outside
    engine.insert(eventAt(2 * kMs + 900, 1, 3, 0.75));      // sensory
    // A window excludes its end, so this event at exactly 3 ms is neither handed over nor counted:
    // six of the seven inserts are processed.
    engine.insert(eventAt(3 * kMs, 0));                     // next window
    EXPECT_TRUE(engine.externalInput());
    // Gives neuron 3 a pending candidate far beyond the window. It must show up in the work's
    // pending fields and not among the events.
    engine.rescheduleCandidate(3, 40 * kMs, 0.5);
    ScriptedBackend backend;
    engine.advance(backend, 3 * kMs);

    ASSERT_EQ(backend.windows.size(), 1U);
    const ReceivedWindow& w = backend.windows[0];
    EXPECT_EQ(w.windowEnd, 3 * kMs);
    EXPECT_EQ(w.horizon, 100 * kMs);
    // Neurons without an event in the window get no work. The works index one shared event array
    // without gaps: neuron 1 has events 0 and 1, neuron 3 has events 2 to 5.
    ASSERT_EQ(w.works.size(), 2U);
    EXPECT_EQ(w.works[0].neuron, 1U);
    EXPECT_EQ(w.works[0].first_event, 0U);
    EXPECT_EQ(w.works[0].event_count, 2U);
    EXPECT_EQ(w.works[1].neuron, 3U);
    EXPECT_EQ(w.works[1].first_event, 2U);
    EXPECT_EQ(w.works[1].event_count, 4U);
    EXPECT_EQ(w.works[1].pending_time, 40 * kMs);
    EXPECT_EQ(w.works[1].pending_bound, 0.5);
    // A silent neuron has drawn nothing, so its work still carries the seed of its stream.
    EXPECT_EQ(w.works[1].rng_state, spontaneousSeed(7, 3));
    EXPECT_EQ(w.works[1].phase.term_count, 0);

    struct Expected {
        ModelTime time;
        KernelEventKind kind;
        std::int64_t aux;
        std::uint64_t handle;
    };
    // The handles read 1, 5, 4, 2, 3, 0: by target first, then by time, and the hold and the
    // clearance that share one time stay as inserted. Values are cut towards zero for aux, so 0.75
    // gives 0 and -1.5 gives -1.
    const std::vector<Expected> expected = {
        {2 * kMs + 100, KernelEventKind::Input, 0, 1},  {2 * kMs + 900, KernelEventKind::Input, 0, 5},
        {2 * kMs + 50, KernelEventKind::Candidate, 0, 4}, {2 * kMs + 100, KernelEventKind::Hold, 2'900'000, 2},
        {2 * kMs + 100, KernelEventKind::Clearance, -1, 3}, {2 * kMs + 300, KernelEventKind::Force, 0, 0},
    };
    ASSERT_EQ(w.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(w.events[i].time, expected[i].time) << i;
        EXPECT_EQ(w.events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(w.events[i].aux, expected[i].aux) << i;
        EXPECT_EQ(w.events[i].handle, expected[i].handle) << i;
    }
    EXPECT_EQ(engine.windowCount(), 1U);
    EXPECT_EQ(engine.eventCount(), 6U);
}

// Scripted results: each work's flags are checked in work order, the bound violation first.
// Work buffers are reused from window to window: a drive a prepare hook wrote for one window must not
// reach the next window's works.
TEST(WindowEngine, EveryWindowsWorksStartWithoutADrive) {
    struct DriveFirstWindow final : IWindowPrepare {
        void prepareWindow(ModelTime windowStart, ModelTime, std::span<WindowWork> works,
                           const SynapseGraph&) override {
            for (WindowWork& work : works) {
                if (windowStart == 0) {
                    work.phase.base = 5.0;
                    work.phase.term_count = 1;
                    work.phase.terms[0].amplitude = 2.0;
                }
            }
        }
    } prepare;
    WindowEngine engine = silentEngine(3);
    // Puts one event for neuron 0 and one for neuron 2 into each of two windows: 100 and 1'000'100
    // leave a remainder of 100 and go to neuron 0, the other two go to neuron 2. With equal work
    // counts the second window meets the entries that the first one wrote to.
    for (const ModelTime time : {ModelTime{100}, ModelTime{200}, kMs + 100, kMs + 200}) {
        engine.insert(eventAt(time, time % 200 == 0 ? 2 : 0));
    }
    engine.setPrepareHook(&prepare);
    ScriptedBackend backend;
    engine.advance(backend, 2 * kMs);

    ASSERT_EQ(backend.windows.size(), 2U);
    // Shows that the hook's drive did reach the first window; without that, the zeros below would
    // prove nothing.
    EXPECT_EQ(backend.windows[0].works[1].phase.base, 5.0);
    for (const WindowWork& work : backend.windows[1].works) {
        EXPECT_EQ(work.phase.base, 0.0);
        EXPECT_EQ(work.phase.term_count, 0);
        // The term itself must be cleared too, not merely hidden behind a term count of zero.
        EXPECT_EQ(work.phase.terms[0].amplitude, 0.0);
    }
}

TEST(WindowEngine, TurnsKernelFlagsIntoErrorsBoundViolationFirst) {
    struct Case {
        std::uint8_t overflow;
        std::uint8_t violation;
        std::string message;
    };
    // The first row sets both flags and expects the message of the bound violation, so that one is
    // tested before the overflow.
    const std::vector<Case> cases = {
        {1, 1, "JORV hazard upper bound underestimated lambda"},
        {0, 1, "JORV hazard upper bound underestimated lambda"},
        {1, 0, "more spikes in one window than the model allows; check d_min against the refractory period"},
    };
    for (const Case& c : cases) {
        WindowEngine engine = silentEngine(3);
        engine.insert(eventAt(kMs, 0));
        engine.insert(eventAt(kMs, 2));
        ScriptedBackend backend;
        // The script starts from results that leave each work as it was. Work 0 gets a membrane
        // value to recognise it by, and work 1, which is neuron 2, gets the flags.
        backend.scriptResults([&](std::span<const WindowWork>, std::span<Kernel::WindowResult> results) {
            results[0].state.membrane = 4.0;
            results[1].spike_overflow = c.overflow;
            results[1].bound_violation = c.violation;
        });
        // A failing window is not rolled back: the exception leaves the engine with the earlier
        // works of that window already applied.
        EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.advance(backend, 2 * kMs); }), c.message);
        // The work before the failing one is committed.
        EXPECT_EQ(engine.states()[0].membrane, 4.0);
    }
}

// Neuron 3 spikes at 1.0 ms and neuron 1 at 1.5 ms in one window: the commit hook sees target order,
// the fire log time order. Each spike fans out along its synapses.
TEST(WindowEngine, CommitsInTargetOrderAndLogsFiresInTimeOrder) {
    std::vector<Synapse> synapses(2);
    synapses[0].source = 3;
    synapses[0].target = 0;
    synapses[0].weight = 0.5f;
    synapses[0].delay = kMs;
    // The copy shares target, weight and delay; source and sign are then changed, so the two
    // spikes can be told apart by their deliveries.
    synapses[1] = synapses[0];
    synapses[1].source = 1;
    synapses[1].inhibitory = true;
    WindowEngine engine(SynapseGraph(4, synapses, kMs), std::vector<Kernel::Neuron>(4),
                        std::vector<Kernel::Firing>(4, silentFiring()), 7, 100 * kMs);
    engine.insert(eventAt(kMs + 10, 3));
    // No candidate has taken a handle, so the inputs get 0 and 1. The script below relies on this
    // when it names 1 as the cause of neuron 1's spike.
    const std::uint64_t cause = engine.insert(eventAt(kMs + 20, 1));
    ScriptedBackend backend;
    backend.scriptResults([](std::span<const WindowWork> works, std::span<Kernel::WindowResult> results) {
        for (std::size_t k = 0; k < works.size(); ++k) {
            results[k].spike_count = 1;
            results[k].spike_times[0] = works[k].neuron == 3 ? kMs : kMs + kMs / 2;
            results[k].spike_causes[0] = works[k].neuron == 3 ? kNoCauseHandle : 1;
        }
    });
    RecordingHooks hooks;
    hooks.attachTo(engine);
    engine.advance(backend, 2 * kMs);

    const std::vector<FireRecord> commitOrder = {{kMs + kMs / 2, 1, cause}, {kMs, 3, kNoCauseHandle}};
    const std::vector<FireRecord> timeOrder = {{kMs, 3, kNoCauseHandle}, {kMs + kMs / 2, 1, cause}};
    EXPECT_EQ(hooks.committed, commitOrder);
    EXPECT_EQ(engine.fireLog(), timeOrder);
    ASSERT_EQ(hooks.scheduledEvents.size(), 2U);
    // Deliveries are scheduled in commit order, so neuron 1 comes first although it spiked later.
    // Its spike at 1.5 ms arrives after the 1 ms delay at 2.5 ms, and the inhibitory weight of 0.5
    // becomes the value -0.5.
    EXPECT_EQ(hooks.scheduledEvents[0].source, 1U);
    EXPECT_EQ(hooks.scheduledEvents[0].value, -0.5);
    EXPECT_EQ(hooks.scheduledEvents[0].time, 2 * kMs + kMs / 2);
    EXPECT_EQ(hooks.scheduledCauses, (std::vector<std::uint64_t>{cause, kNoCauseHandle}));
    // The deliveries fall at 2.0 and 2.5 ms, not before the advance's end, so the log shows a
    // single window.
    EXPECT_EQ(hooks.log, (std::vector<std::string>{"prepare 1000000", "commit 1000000",
                                                   "events 1000010 1000020"}));
    // The deliveries went to the store, not through insert: still only the inputs' external flag.
    EXPECT_EQ(engine.store().nextSequence(), 4U);
}

TEST(WindowEngine, RefusesAnEventTargetOutsideTheGraph) {
    WindowEngine engine = silentEngine(3);
    engine.insert(eventAt(kMs, 1));
    // The first index past the three neurons. Insert accepts it; the advance refuses it while
    // forming the window, and the backend then sees nothing of that window, not even the valid
    // event for neuron 1.
    engine.insert(eventAt(kMs, 3));
    ScriptedBackend backend;
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.advance(backend, 2 * kMs); }),
              "window event target lies outside the graph");
    EXPECT_TRUE(backend.windows.empty());
}

TEST(WindowEngine, ReseedsCandidatesOnlyBeforeTheRunWithOneBoundPerNeuron) {
    Kernel::Firing busy;
    busy.hazard = 100.0;
    WindowEngine engine(SynapseGraph(2, {}, kMs), std::vector<Kernel::Neuron>(2),
                        std::vector<Kernel::Firing>(2, busy), 3, 1000 * kMs);
    const std::vector<double> short1 = {0.0};
    const std::vector<double> bounds = {0.0, 2.0};
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.reseedCandidates(short1); }),
              "initial modulation bounds do not match neurons");

    const PendingCandidate before = engine.candidates()[1];
    engine.reseedCandidates(bounds);
    // Fresh draws under new handles; the drive bound raises the hazard bound.
    EXPECT_EQ(engine.candidates()[0].handle, 2U);
    // Handles 0 and 1 went to the constructor's candidates and are not used again. The refused
    // call with one bound took none, or these numbers would be higher.
    EXPECT_EQ(engine.candidates()[1].handle, 3U);
    EXPECT_GT(engine.candidates()[1].bound, before.bound);

    ScriptedBackend backend;
    // Running just past a pending candidate makes sure that at least one window is processed,
    // which is what closes reseeding.
    engine.advance(backend, engine.candidates()[0].time + 1);
    ASSERT_GE(engine.windowCount(), 1U);
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.reseedCandidates(bounds); }),
              "initial candidates can only be reseeded before run");
    // After the run both rules are broken, and the message about the count wins, so the size is
    // checked before the window count.
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.reseedCandidates(short1); }),
              "initial modulation bounds do not match neurons");
}

// The resident offers of an advance, by the engine's situation. Both offers decline here, so the
// advance continues on the host: materialise, then the windows.
TEST(WindowEngine, OffersTheAdvanceToTheResidentPathsThatApply) {
    struct Case {
        const char* what;
        bool heterogeneous;
        bool observer;
        bool ranBefore;
        bool toHorizon;
        std::vector<std::string> offers;
    };
    const std::vector<std::string> both = {"advanceResident", "advanceResidentStreaming"};
    const std::vector<std::string> streaming = {"advanceResidentStreaming"};
    // The whole-run offer comes first and needs an engine that has run no window and an advance
    // that reaches the horizon. The streaming offer needs neither. Differing neurons or a declared
    // observer event rule out both.
    const std::vector<Case> cases = {
        {"fresh, to the horizon", false, false, false, true, both},
        {"fresh, part way", false, false, false, false, streaming},
        {"after a window", false, false, true, true, streaming},
        {"heterogeneous", true, false, false, true, {}},
        {"observer events", false, true, false, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<Kernel::Neuron> neurons(2);
        if (c.heterogeneous) {
            neurons[1].reset = -1.0;
        }
        WindowEngine engine(SynapseGraph(2, {}, kMs), neurons, std::vector<Kernel::Firing>(2, silentFiring()),
                            7, 10 * kMs);
        if (c.observer) {
            // No observer hook is attached, so the declaration alone is enough to withhold the
            // offers.
            engine.declareObserverEvent(eventAt(9 * kMs, 0, EventKind::kObserverSample));
        }
        ScriptedBackend backend;
        engine.insert(eventAt(kMs, 0));
        if (c.ranBefore) {
            engine.advance(backend, 2 * kMs);
            // Drops the calls of the first advance, so that the comparison covers the second one
            // alone.
            backend.calls.clear();
        }
        engine.insert(eventAt(5 * kMs, 1));
        engine.advance(backend, c.toHorizon ? 10 * kMs : 8 * kMs);
        std::vector<std::string> expected = c.offers;
        expected.push_back("materializeResident");
        // The events at 1 ms and 5 ms lie in separate windows, and silent neurons add no others. A
        // fresh engine therefore processes two windows, and one that already ran past 2 ms has one
        // left.
        expected.insert(expected.end(), c.ranBefore ? 1 : 2, "processWindow");
        EXPECT_EQ(backend.calls, expected) << c.what;
    }
}

TEST(WindowEngine, AResidentRunThatTakesTheAdvanceEndsIt) {
    for (const bool whole : {true, false}) {
        WindowEngine engine = silentEngine(2, 10 * kMs);
        engine.insert(eventAt(kMs, 0));
        ScriptedBackend backend;
        (whole ? backend.resident : backend.streaming) = [](WindowEngine&, ModelTime) { return true; };
        engine.advance(backend, 10 * kMs);
        // The accepting path is the last call: neither materializeResident nor a window follows.
        // The engine counts no windows for such a run itself, and as this script imports no
        // counters, the count stays at zero.
        EXPECT_EQ(backend.calls.back(), whole ? "advanceResident" : "advanceResidentStreaming");
        EXPECT_TRUE(backend.windows.empty());
        EXPECT_EQ(engine.windowCount(), 0U);
    }
}

// A backend that materialises deferred stream states: they are accounted before the first window.
TEST(WindowEngine, AccountsMaterialisedStreamsBeforeTheFirstWindow) {
    WindowEngine engine = silentEngine(2, 10 * kMs);
    engine.insert(eventAt(kMs, 1));
    // The state of neuron 1's stream after five draws, reached by adding the generator's increment
    // five times.
    const std::uint64_t deferred = spontaneousSeed(7, 1) + 5 * Runtime::kSplitMixGamma;
    ScriptedBackend backend;
    backend.materialize = [&](WindowEngine& e, ModelTime) {
        e.importResident({.streamStates = std::vector<std::uint64_t>{spontaneousSeed(7, 0), deferred}});
        return true;
    };
    engine.advance(backend, 2 * kMs);
    ASSERT_EQ(backend.windows.size(), 1U);
    // The only work belongs to neuron 1. Had it been built before the accounting, it would carry
    // the plain seed and the neuron would repeat draws already used.
    EXPECT_EQ(backend.windows[0].works[0].rng_state, deferred);
    EXPECT_TRUE(engine.deferredStreamStates().empty());
}

// A resident import is checked whole before any part lands: a part of the wrong size leaves the engine
// as it was, even the parts that would have fitted.
TEST(WindowEngine, AResidentImportOfTheWrongSizeChangesNothing) {
    WindowEngine engine = silentEngine(2, 10 * kMs);
    const Blob before = engine.saveCheckpoint();
    // Makes an import with every part filled in. The fires, counters and store are always
    // acceptable, so if any of them landed before the sizes were checked, the comparisons below
    // would show it. The store is owned by the import, so each case needs a new one.
    const auto import = [](std::size_t states, std::size_t streams, std::size_t candidates) {
        ResidentImport r;
        r.states = std::vector<Kernel::State>(states);
        r.streamStates = std::vector<std::uint64_t>(streams, 5);
        r.candidates = std::vector<PendingCandidate>(candidates);
        r.fires = std::vector<FireRecord>(1);
        r.firesSorted = true;
        r.counters = WindowCounters{1, 2, 3, 4, 5};
        r.store = std::make_unique<BucketEventStore>(kMs, 16);
        return r;
    };
    // Each row has a single wrong size. In the last one states and streams fit, and would land if
    // each part were checked only when its turn came. Its empty candidate list counts as a wrong
    // size, whereas an import may leave a part unset, as the stream-only imports do.
    const struct {
        std::size_t states, streams, candidates;
        const char* message;
    } cases[] = {
        {1, 2, 2, "resident import does not hold one state per neuron"},
        {2, 3, 2, "resident import does not hold one stream state per neuron"},
        {2, 2, 0, "resident import does not hold one candidate per neuron"},
    };
    for (const auto& c : cases) {
        const IEventStore* store = &engine.store();
        EXPECT_EQ(errorOf<WindowEngineError>(
                      [&] { engine.importResident(import(c.states, c.streams, c.candidates)); }),
                  c.message);
        EXPECT_EQ(&engine.store(), store) << c.message;
        // Has to be read before the checkpoint is saved below, because saving accounts deferred
        // streams and would empty the list in any case.
        EXPECT_TRUE(engine.deferredStreamStates().empty()) << c.message;
        EXPECT_TRUE(engine.fireRecords().empty()) << c.message;
        EXPECT_EQ(engine.counters(), WindowCounters{}) << c.message;
        EXPECT_EQ(engine.saveCheckpoint(), before) << c.message;
    }
    engine.importResident(import(2, 2, 2));
    // An accepted import leaves its streams deferred; they are accounted by a later step such as a
    // save or the next window.
    EXPECT_EQ(engine.deferredStreamStates(), (std::vector<std::uint64_t>{5, 5}));
    EXPECT_EQ(engine.fireRecords().size(), 1U);
    EXPECT_TRUE(engine.fireLogSorted());
    EXPECT_EQ(engine.counters(), (WindowCounters{1, 2, 3, 4, 5}));
}

// A recurrent network with spontaneous firing, run in three advances; the digest covers the fire log,
// the counters and the final checkpoint, so any change to what the engine computes, or to the order in
// which it takes handles, shows here. One network of plain leaky neurons, one with adaptation and
// clearance.
struct RunDigest {
    std::uint64_t digest = 0;
    std::size_t fires = 0;
};

// Builds the network, runs it and folds the outcome into one number. The flag changes three neuron
// fields and nothing else, so both variants share their synapses, seed and advances.
RunDigest recurrentRunDigest(bool adapting) {
    constexpr std::uint64_t kNeurons = 400;
    // The standard fixes the sequence of this generator, so the network is the same everywhere.
    // Each synapse takes one draw for its target and then one for its delay; another order would
    // give another network and another digest.
    std::mt19937_64 random(99);
    std::vector<Synapse> synapses =
        randomSynapses(kNeurons, 30, random, [](Synapse& s, NodeId source, int, std::mt19937_64& draw) {
            s.weight = source % 5 == 4 ? 0.3f : 0.08f;
            s.inhibitory = source % 5 == 4;
            // Delays run from 1 ms to just under 2 ms and so never fall below the declared d_min.
            s.delay = kMs + static_cast<ModelTime>(draw() % kMs);
        });
    Kernel::Neuron neuron;
    neuron.tau_m = 20 * kMs;
    neuron.refractory = 2 * kMs;
    neuron.adaptation_increment = adapting ? 0.2 : 0.0;
    neuron.adaptation_clearance = adapting ? 0.5 : 0.0;
    neuron.clearance_pulse = adapting ? 0.1 : 0.0;
    Kernel::Firing firing;
    firing.hazard = 6.0;
    firing.hazard_beta = 2.0;
    WindowEngine engine(SynapseGraph(kNeurons, std::move(synapses), kMs),
                        std::vector<Kernel::Neuron>(kNeurons, neuron),
                        std::vector<Kernel::Firing>(kNeurons, firing), 31, 300 * kMs);
    CpuWindowBackend backend;
    for (const ModelTime until : {50 * kMs, 170 * kMs, 300 * kMs}) {
        engine.advance(backend, until);
    }
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    // Folds in a word as eight bytes, lowest first, so the digest does not depend on the machine's
    // byte order. Each step depends on the digest so far, so a changed order of the same words
    // shows as well.
    const auto mix = [&digest](std::uint64_t word) {
        for (int b = 0; b < 8; ++b) {
            digest = (digest ^ ((word >> (8 * b)) & 0xFF)) * 0x100000001b3ULL;
        }
    };
    for (const FireRecord& fire : engine.fireLog()) {
        mix(static_cast<std::uint64_t>(fire.time));
        mix(fire.neuron);
        mix(fire.cause);
    }
    for (const std::uint64_t count : {engine.windowCount(), engine.eventCount(), engine.processedCount(),
                                      engine.evaluatedCount(), engine.acceptedCount()}) {
        mix(count);
    }
    // Each checkpoint byte is widened to a whole word, so seven zero bytes follow it into the
    // digest. The golden values depend on this; feeding the bytes singly would change them.
    for (const std::uint8_t byte : engine.saveCheckpoint()) {
        mix(byte);
    }
    return {digest, engine.fireLog().size()};
}

TEST(WindowEngine, RecurrentRunsKeepTheirGoldenDigests) {
    const RunDigest plain = recurrentRunDigest(false);
    const RunDigest adapting = recurrentRunDigest(true);
    EXPECT_EQ(plain.digest, 0xC4D4CF1AD9DCA6A1ULL) << plain.fires;
    EXPECT_EQ(adapting.digest, 0xBF89C9CCD67FF856ULL) << adapting.fires;
    // A lower limit on the fires keeps the digests from pinning a network that has fallen nearly
    // silent.
    EXPECT_GT(plain.fires, 500U);
    EXPECT_GT(adapting.fires, 500U);
}

// A longer recurrent run: stochastic neurons with adaptation and clearance among deterministic ones,
// a few inputs (one of them an outside event of the candidate kind), four advances and a checkpoint
// restored into a fresh engine half-way. The digest covers the fire log, the counters, every neuron's
// stream state, the middle and the final checkpoint, so it pins the handle numbering of candidates and
// deliveries across a save and a load.
std::uint64_t longRecurrentRunDigest(std::size_t& fires) {
    constexpr std::uint64_t kNeurons = 600;
    constexpr ModelTime kHorizon = 900 * kMs;
    std::mt19937_64 random(2024);
    std::vector<Synapse> synapses =
        randomSynapses(kNeurons, 40, random, [](Synapse& s, NodeId source, int, std::mt19937_64& draw) {
            // Must be set before the weight, which is chosen by it.
            s.inhibitory = source % 4 == 3;
            s.weight = s.inhibitory ? 0.25f : 0.09f;
            s.delay = kMs + static_cast<ModelTime>(draw() % (3 * kMs));
        });
    std::vector<Kernel::Neuron> neurons(kNeurons);
    std::vector<Kernel::Firing> firings(kNeurons);
    for (NodeId i = 0; i < kNeurons; ++i) {
        // The time constants cycle through 15, 20 and 25 ms. This cycle, the clearance of every
        // second neuron, the pulse of every third and the deterministic every seventh have periods
        // without a common factor, so all combinations occur.
        neurons[i].tau_m = (15 + static_cast<ModelTime>(i % 3) * 5) * kMs;
        neurons[i].refractory = 2 * kMs;
        neurons[i].adaptation_increment = 0.15;
        neurons[i].adaptation_clearance = i % 2 == 0 ? 0.4 : 0.0;
        neurons[i].clearance_pulse = i % 3 == 0 ? 0.05 : 0.0;
        firings[i].hazard = 5.0;
        firings[i].hazard_beta = 2.5;
        if (i % 7 == 0) {
            firings[i].deterministic = 1;
            firings[i].threshold = 0.4;
        }
    }
    // Called twice, so it copies the shared synapses and parameters instead of moving them. The
    // engine for the second half thus gets the same inputs as the first.
    const auto build = [&] {
        return std::make_unique<WindowEngine>(SynapseGraph(kNeurons, synapses, kMs), neurons, firings, 77,
                                              kHorizon);
    };
    std::unique_ptr<WindowEngine> engine = build();
    // Twelve inputs, from 1 ms for neuron 0 to 56 ms for neuron 550, all within the first advance.
    for (NodeId i = 0; i < kNeurons; i += 50) {
        engine->insert(eventAt(static_cast<ModelTime>(i) * 100'000 + kMs, i, EventKind::kSensoryInput, 0.6));
    }
    // Falls into the second advance, ahead of the save at 400 ms, so its effect has to pass
    // through the checkpoint.
    engine->insert(eventAt(300 * kMs, 5, EventKind::kSpontaneousCandidate, 2.0));

    std::uint64_t digest = 0xcbf29ce484222325ULL;
    const auto mix = [&digest](std::uint64_t word) {
        for (int b = 0; b < 8; ++b) {
            digest = (digest ^ ((word >> (8 * b)) & 0xFF)) * 0x100000001b3ULL;
        }
    };
    CpuWindowBackend backend;
    engine->advance(backend, 120 * kMs);
    engine->advance(backend, 400 * kMs);
    const Blob middle = engine->saveCheckpoint();
    for (const std::uint8_t byte : middle) {
        mix(byte);
    }
    engine = build();
    // EXPECT is used because a fatal ASSERT returns without a value and does not compile in a
    // function that returns one. After a failed load the run goes on and the digest will differ
    // too.
    EXPECT_TRUE(engine->loadCheckpoint(BlobCursor(middle)));
    engine->advance(backend, 650 * kMs);
    engine->advance(backend, kHorizon);
    for (const FireRecord& fire : engine->fireLog()) {
        mix(static_cast<std::uint64_t>(fire.time));
        mix(fire.neuron);
        mix(fire.cause);
    }
    for (const std::uint64_t count : {engine->windowCount(), engine->eventCount(), engine->processedCount(),
                                      engine->evaluatedCount(), engine->acceptedCount()}) {
        mix(count);
    }
    for (NodeId i = 0; i < kNeurons; ++i) {
        // Mixed in neuron order. A single draw too many or too few changes a stream state, even
        // where no fire or counter reveals it.
        mix(engine->spontaneousState(i));
    }
    for (const std::uint8_t byte : engine->saveCheckpoint()) {
        mix(byte);
    }
    fires = engine->fireLog().size();
    return digest;
}

TEST(WindowEngine, ALongRecurrentRunKeepsItsGoldenDigest) {
    std::size_t fires = 0;
    const std::uint64_t digest = longRecurrentRunDigest(fires);
    EXPECT_EQ(digest, 0xA3B845C785F90FE3ULL) << fires;
    EXPECT_GT(fires, 2000U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
