/*
 * Checks that a saved engine can be carried into another one without a trace in its later results.
 * Each test builds engines from fixed seeds, advances them, and passes the blob of saveCheckpoint
 * to loadCheckpoint, mostly of a fresh engine with the same graph and seed. Equality is judged by
 * saving again and comparing bytes, which covers whatever the blob holds. Two tests patch single
 * fields inside a blob, at offsets counted back from its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "random/split_mix64.hpp"
#include "window_engine_fixture.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using namespace Testing;

constexpr std::uint64_t kNeurons = 24;
constexpr ModelTime kHorizon = 200 * kMs;

// Neurons firing spontaneously at some tens of hertz, each with four synapses of one to three d_min.
WindowEngine activeEngine(std::uint64_t seed = 11) {
    std::mt19937_64 random(3);
    const std::vector<Synapse> synapses =
        randomSynapses(kNeurons, 4, random, [](Synapse& s, NodeId, int k, std::mt19937_64& draw) {
            s.weight = 0.3f;
            s.delay = kMs * static_cast<ModelTime>(1 + draw() % 3);
            s.inhibitory = k == 3;
        });
    Kernel::Firing firing;
    firing.hazard = 40.0;
    return WindowEngine(SynapseGraph(kNeurons, synapses, kMs), std::vector<Kernel::Neuron>(kNeurons),
                        std::vector<Kernel::Firing>(kNeurons, firing), seed, kHorizon);
}

// Overwrites the observer cursor inside a copy of the blob, low byte first. The field lies ahead
// of the store's checkpoint and one more eight-byte field, so its place is counted from the end.
// The engine's store must still save to the same size as the one in the blob, or the bytes land
// elsewhere.
Blob withStoreTail(const Blob& blob, const WindowEngine& engine, std::uint64_t cursor) {
    Blob patched = blob;
    const std::size_t at = patched.size() - 8 - engine.store().saveCheckpoint().size() - 8;
    for (int i = 0; i < 8; ++i) {
        patched[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cursor >> (8 * i));
    }
    return patched;
}

TEST(WindowEngineCheckpoint, RestoresIntoAFreshEngineAndSavesTheSameBytes) {
    WindowEngine engine = activeEngine();
    engine.declareObserverEvent(eventAt(90 * kMs, 0, EventKind::kObserverSample));
    engine.insert(eventAt(70 * kMs, 5));
    CpuWindowBackend backend;
    // Stopping at 60 ms leaves the 70 ms input and the 90 ms sample ahead, so the blob has to
    // carry pending events as well as past fires.
    engine.advance(backend, 60 * kMs);
    ASSERT_GT(engine.fireLog().size(), 10U);
    const Blob saved = engine.saveCheckpoint();

    WindowEngine restored = activeEngine();
    ASSERT_TRUE(restored.loadCheckpoint(BlobCursor(saved)));
    EXPECT_EQ(restored.saveCheckpoint(), saved);
    EXPECT_EQ(restored.fireLog(), engine.fireLog());
    EXPECT_EQ(restored.counters(), engine.counters());
    EXPECT_EQ(restored.candidates(), engine.candidates());
    EXPECT_EQ(restored.observerEvents(), engine.observerEvents());
}

TEST(WindowEngineCheckpoint, AnEngineWithoutNeuronsRoundTrips) {
    WindowEngine engine(SynapseGraph(0, {}, kMs), {}, {}, 1, 10 * kMs);
    const Blob saved = engine.saveCheckpoint();
    EXPECT_TRUE(engine.loadCheckpoint(BlobCursor(saved)));
    EXPECT_EQ(engine.saveCheckpoint(), saved);
}

// Each refusal leaves the engine as it was.
TEST(WindowEngineCheckpoint, RefusesMismatchedOrMalformedBlobs) {
    WindowEngine engine = activeEngine();
    engine.declareObserverEvent(eventAt(90 * kMs, 0, EventKind::kObserverSample));
    CpuWindowBackend backend;
    engine.advance(backend, 20 * kMs);
    const Blob own = engine.saveCheckpoint();

    WindowEngine otherSeed = activeEngine(12);
    // A load has to use up the blob exactly: one byte too many is refused just like one too few.
    Blob trailing = own;
    trailing.push_back(0);
    struct Case {
        const char* what;
        Blob blob;
    };
    const std::vector<Case> cases = {
        {"another seed", otherSeed.saveCheckpoint()},
        {"trailing byte", trailing},
        {"cursor above the observer events", withStoreTail(own, engine, 2)},
        {"truncated", Blob(own.begin(), own.end() - 1)},
        {"empty", Blob{}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(engine.loadCheckpoint(BlobCursor(c.blob))) << c.what;
        EXPECT_EQ(engine.saveCheckpoint(), own) << c.what;
    }
    // One event was declared, so 1 is the highest cursor that fits, meaning the event is already
    // taken. That this load succeeds shows the case with 2 failed on the cursor's value and not on
    // the patching.
    EXPECT_TRUE(engine.loadCheckpoint(BlobCursor(withStoreTail(own, engine, 1))));
}

// Advancing to T1, saving and restoring into a fresh engine, then advancing to T2 gives what one
// uninterrupted advance to T2 gives.
TEST(WindowEngineCheckpoint, AResumedRunEqualsAnUninterruptedOne) {
    CpuWindowBackend backend;
    WindowEngine whole = activeEngine();
    whole.advance(backend, 150 * kMs);

    WindowEngine first = activeEngine();
    first.advance(backend, 70 * kMs);
    WindowEngine resumed = activeEngine();
    ASSERT_TRUE(resumed.loadCheckpoint(BlobCursor(first.saveCheckpoint())));
    resumed.advance(backend, 150 * kMs);

    // Spontaneous spikes, and deliveries of their fan-out among the processed events.
    EXPECT_GT(whole.fireLog().size(), 30U);
    // Each spike schedules four deliveries, and those still under way at 150 ms are not processed.
    // A factor of three leaves room for them.
    EXPECT_GT(whole.eventCount(), 3 * whole.fireLog().size());
    EXPECT_EQ(resumed.fireLog(), whole.fireLog());
    EXPECT_EQ(resumed.saveCheckpoint(), whole.saveCheckpoint());
}

// Reading the fire log after every few windows sorts only what came since, and must give the log that
// one read at the end gives.
TEST(WindowEngineCheckpoint, AFireLogReadAlongTheRunEqualsOneReadAtTheEnd) {
    CpuWindowBackend backend;
    WindowEngine whole = activeEngine();
    whole.advance(backend, 150 * kMs);

    WindowEngine stepped = activeEngine();
    std::size_t fires = 0;
    // Fifty advances of 3 ms, the last ending exactly at 150 ms like the single advance.
    for (ModelTime until = 3 * kMs; until <= 150 * kMs; until += 3 * kMs) {
        stepped.advance(backend, until);
        EXPECT_GE(stepped.fireLog().size(), fires);
        fires = stepped.fireLog().size();
    }
    EXPECT_GT(fires, 30U);
    EXPECT_EQ(stepped.fireLog(), whole.fireLog());
}

// The neuron parameters are not saved: a blob saying "homogeneous" does not make an engine whose own
// neurons or whose loaded firings differ homogeneous.
TEST(WindowEngineCheckpoint, RecomputesHeterogeneityAfterLoad) {
    const auto build = [](const std::vector<Kernel::Neuron>& neurons, const std::vector<Kernel::Firing>& f) {
        return WindowEngine(SynapseGraph(2, {}, kMs), neurons, f, 1, 10 * kMs);
    };
    Kernel::Neuron otherNeuron;
    otherNeuron.reset = -1.0;
    Kernel::Firing otherFiring;
    otherFiring.hazard = 3.0;
    const std::vector<Kernel::Neuron> same(2);
    const std::vector<Kernel::Firing> sameFirings(2);

    WindowEngine plain = build(same, sameFirings);
    const Blob homogeneous = plain.saveCheckpoint();
    // Graph, seed and horizon match the plain engine, so its blob loads although one neuron's
    // reset differs.
    WindowEngine mixedNeurons = build({Kernel::Neuron{}, otherNeuron}, sameFirings);
    ASSERT_TRUE(mixedNeurons.loadCheckpoint(BlobCursor(homogeneous)));
    EXPECT_TRUE(mixedNeurons.heterogeneous());

    // A blob of mixed firings whose heterogeneous byte was cleared.
    WindowEngine mixedFirings = build(same, {Kernel::Firing{}, otherFiring});
    Blob cleared = mixedFirings.saveCheckpoint();
    // Counted back from the end: the parts withStoreTail passes over, the cursor itself, another
    // eight-byte field, then the flag byte. The assertion below catches an offset that no longer
    // fits the layout.
    const std::size_t flagAt = cleared.size() - 8 - mixedFirings.store().saveCheckpoint().size() - 8 - 8 - 1;
    ASSERT_EQ(cleared[flagAt], 1);
    cleared[flagAt] = 0;
    // The firings do travel in the blob, so the plain engine takes over the hazard of 3.0 and has
    // to find the difference itself.
    ASSERT_TRUE(plain.loadCheckpoint(BlobCursor(cleared)));
    EXPECT_TRUE(plain.heterogeneous());
    EXPECT_EQ(plain.firings()[1].hazard, 3.0);
    EXPECT_EQ(plain.defaultFiring().hazard, Kernel::Firing{}.hazard);

    // The counter-check: the recomputation must also be able to answer false. It needs a new
    // engine, since plain now holds mixed firings.
    WindowEngine again = build(same, sameFirings);
    ASSERT_TRUE(again.loadCheckpoint(BlobCursor(homogeneous)));
    EXPECT_FALSE(again.heterogeneous());
}

// A resident run that leaves deferred stream states: the next save accounts them, and so does a load
// even when it refuses the blob.
TEST(WindowEngineCheckpoint, SaveAndRefusedLoadAccountTheDeferredStreams) {
    WindowEngine engine = activeEngine();
    const auto deferBy = [&](std::uint64_t draws) {
        std::vector<std::uint64_t> states;
        for (NodeId i = 0; i < kNeurons; ++i) {
            // A SplitMix64 state moves by a fixed increment per draw, so adding the increment n
            // times, modulo 2^64, gives the state after n draws without drawing.
            states.push_back(engine.spontaneousState(i) + draws * Runtime::kSplitMixGamma);
        }
        return states;
    };
    ScriptedBackend backend;
    std::vector<std::uint64_t> deferred;
    backend.resident = [&](WindowEngine& e, ModelTime) {
        deferred = deferBy(3);
        e.importResident({.streamStates = deferred});
        return true;
    };
    // The advance must reach the horizon on an engine that has run no window, or advanceResident
    // would not be offered and the script would not run.
    engine.advance(backend, kHorizon);
    ASSERT_EQ(engine.deferredStreamStates(), deferred);

    const Blob saved = engine.saveCheckpoint();
    EXPECT_TRUE(engine.deferredStreamStates().empty());
    EXPECT_EQ(engine.spontaneousState(5), deferred[5]);
    // Accounting happens once: a second save finds nothing deferred and gives the same bytes.
    EXPECT_EQ(engine.saveCheckpoint(), saved);

    // Built on the states just accounted, so these lie five draws past the start.
    deferred = deferBy(2);
    engine.importResident({.streamStates = deferred});
    EXPECT_FALSE(engine.loadCheckpoint(BlobCursor(Blob{1, 2, 3})));
    EXPECT_TRUE(engine.deferredStreamStates().empty());
    EXPECT_EQ(engine.spontaneousState(7), deferred[7]);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
