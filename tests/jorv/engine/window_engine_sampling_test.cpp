#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/engine/window_engine.hpp"
#include "support/error_text.hpp"
#include "window_engine_fixture.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Core::Testing::errorOf;
using namespace Testing;

JorvEvent sampleAt(ModelTime time) {
    JorvEvent e;
    e.time = time;
    e.kind = EventKind::kObserverSample;
    return e;
}

// Silent neurons whose membrane does not leak, so a sample shows exactly the inputs applied before it.
WindowEngine memoryEngine(std::uint64_t n) {
    Kernel::Neuron keeps;
    keeps.explicit_memory = 1;
    return WindowEngine(SynapseGraph(n, {}, kMs), std::vector<Kernel::Neuron>(n, keeps),
                        std::vector<Kernel::Firing>(n, silentFiring()), 7, 100 * kMs);
}

TEST(WindowEngineSampling, DeclaredSampleHandlesFollowDeclarationAndTheListTime) {
    WindowEngine engine = silentEngine(1);
    EXPECT_EQ(engine.declareObserverEvent(sampleAt(30 * kMs)), 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_EQ(engine.declareObserverEvent(sampleAt(10 * kMs)), 0x8000000000000000ULL);
    EXPECT_EQ(engine.declareObserverEvent(sampleAt(20 * kMs)), 0x8000000000000001ULL);
    const std::vector<JorvEvent>& list = engine.observerEvents();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0].time, 10 * kMs);
    EXPECT_EQ(list[0].handle, 0x8000000000000000ULL);
    EXPECT_EQ(list[1].time, 20 * kMs);
    EXPECT_EQ(list[2].time, 30 * kMs);
    EXPECT_EQ(engine.observerCursor(), 0U);
}

// The window [2 ms, 3 ms) holds inputs at 2.2 ms (neuron 0) and 2.7 ms (neuron 1) and a sample at
// 2.5 ms: the observer hears the earlier input, the sample, then the later input; the sample shows
// neuron 0 with its input and neuron 1 without.
TEST(WindowEngineSampling, ASampleInsideAWindowSplitsItsEventsAndExcludesLaterInputs) {
    WindowEngine engine = memoryEngine(3);
    engine.declareObserverEvent(sampleAt(2 * kMs + kMs / 2));
    engine.insert(eventAt(2 * kMs + kMs / 5, 0, EventKind::kSensoryInput, 0.25));
    engine.insert(eventAt(2 * kMs + 7 * kMs / 10, 1, EventKind::kSensoryInput, 0.5));
    engine.rescheduleCandidate(2, 50 * kMs, 0.5);
    RecordingHooks hooks;
    hooks.attachTo(engine);
    ScriptedBackend backend;
    engine.advance(backend, 10 * kMs);

    EXPECT_EQ(hooks.log, (std::vector<std::string>{"prepare 2000000", "commit 2000000", "events 2200000",
                                                   "sample 2500000", "events 2700000"}));
    ASSERT_EQ(hooks.samples.size(), 1U);
    const RecordingHooks::Sample& s = hooks.samples[0];
    ASSERT_EQ(s.states.size(), 3U);
    EXPECT_EQ(s.states[0].membrane, 0.25);
    EXPECT_EQ(s.states[1].membrane, 0.0);
    for (const Kernel::State& state : s.states) {
        EXPECT_EQ(state.last_update, 2 * kMs + kMs / 2);
    }
    EXPECT_EQ(s.pending, (std::vector<std::int64_t>{-1, -1, 50 * kMs}));
    // The shadow run changed nothing: neuron 1 holds its input after the window.
    EXPECT_EQ(engine.states()[1].membrane, 0.5);
    EXPECT_EQ(engine.observerCursor(), 1U);
}

// Samples at a window's start (in-window, nothing applied yet), between windows and after the last
// window (decay only), and one at the until of the advance, which waits for a later advance.
TEST(WindowEngineSampling, SamplesWithoutAWindowAreTakenBetweenWindows) {
    WindowEngine engine = memoryEngine(2);
    for (const ModelTime t : {2 * kMs, 4 * kMs, 8 * kMs, 10 * kMs}) {
        engine.declareObserverEvent(sampleAt(t));
    }
    engine.insert(eventAt(2 * kMs, 0, EventKind::kSensoryInput, 0.25));
    engine.insert(eventAt(6 * kMs, 1, EventKind::kSensoryInput, 0.5));
    RecordingHooks hooks;
    hooks.attachTo(engine);
    ScriptedBackend backend;
    engine.advance(backend, 10 * kMs);

    EXPECT_EQ(hooks.log, (std::vector<std::string>{"prepare 2000000", "commit 2000000", "events",
                                                   "sample 2000000", "events 2000000", "sample 4000000",
                                                   "prepare 6000000", "commit 6000000", "events 6000000",
                                                   "sample 8000000"}));
    EXPECT_EQ(hooks.samples[0].states[0].membrane, 0.0);
    EXPECT_EQ(hooks.samples[1].states[0].membrane, 0.25);
    EXPECT_EQ(hooks.samples[2].states[1].membrane, 0.5);
    EXPECT_EQ(hooks.samples[2].states[1].last_update, 8 * kMs);
    EXPECT_EQ(engine.observerCursor(), 3U);

    engine.advance(backend, 20 * kMs);
    EXPECT_EQ(hooks.log.back(), "sample 10000000");
}

TEST(WindowEngineSampling, DeclaringIsRefusedOnceASampleWasTaken) {
    WindowEngine engine = silentEngine(1);
    engine.declareObserverEvent(sampleAt(5 * kMs));
    RecordingHooks hooks;
    hooks.attachTo(engine);
    ScriptedBackend backend;
    engine.advance(backend, 3 * kMs);
    // Advances that sampled nothing leave declaration open.
    EXPECT_EQ(engine.declareObserverEvent(sampleAt(7 * kMs)), 0x8000000000000000ULL);
    engine.advance(backend, 6 * kMs);
    EXPECT_EQ(engine.observerCursor(), 1U);
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.declareObserverEvent(sampleAt(9 * kMs)); }),
              "observer events must be declared before the run");
}

TEST(WindowEngineSampling, WithoutAnObserverHookNothingIsSampled) {
    WindowEngine engine = memoryEngine(1);
    engine.declareObserverEvent(sampleAt(kMs + 1));
    engine.insert(eventAt(kMs, 0));
    ScriptedBackend backend;
    engine.advance(backend, 10 * kMs);
    EXPECT_EQ(engine.observerCursor(), 0U);
}

// A shadow run whose kernel reports a flag fails the advance after the window was committed.
TEST(WindowEngineSampling, AShadowRunOutsideTheNeuronBoundsFails) {
    Kernel::Neuron noRefractory;
    noRefractory.refractory = 0;
    WindowEngine engine(SynapseGraph(1, {}, kMs), {noRefractory}, {silentFiring()}, 7, 100 * kMs);
    engine.declareObserverEvent(sampleAt(kMs + 100));
    for (int i = 0; i < 9; ++i) {
        engine.insert(eventAt(kMs + 10, 0, EventKind::kSensoryInput));
        engine.insert(eventAt(kMs + 10, 0, 6));
    }
    RecordingHooks hooks;
    hooks.attachTo(engine);
    ScriptedBackend backend;
    backend.scriptResults([](std::span<const WindowWork>, std::span<Kernel::WindowResult>) {});
    EXPECT_EQ(errorOf<WindowEngineError>([&] { engine.advance(backend, 2 * kMs); }),
              "observer shadow run violated neuron bounds");
    EXPECT_EQ(engine.windowCount(), 1U);
    EXPECT_TRUE(hooks.samples.empty());
    EXPECT_EQ(hooks.log[1], "commit 1000000");
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
