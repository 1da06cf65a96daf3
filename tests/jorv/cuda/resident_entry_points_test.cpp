// The CUDA backend's resident entry points through the host emulator, against the CPU window engine:
// which advances run resident, canonical, hooked, compact and streaming runs, materialization, and
// what a failed run leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/resident_engine.hpp"
#include "jorv/cuda/resident_network.hpp"
#include "jorv/graph/synapse_graph_format.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::DeviceEmulator;
using Testing::kResidentNeurons;
using Testing::residentEngine;

constexpr ModelTime kDMin = Testing::kResidentDMin;
constexpr ModelTime kHorizon = 20 * kDMin;

// By default the inputs end halfway to the horizon, so the later windows run on what the network
// itself sends.
std::vector<JorvEvent> inputs(ModelTime from = 0, ModelTime to = kHorizon / 2, std::uint64_t count = 600) {
    return Testing::sensoryInputs(kResidentNeurons, count, from, to, 1.5, 3);
}

// The graph with one byte of its saved form changed, loaded back.
SynapseGraph withSavedByte(const SynapseGraph& graph, std::size_t offset, std::uint8_t value) {
    Blob blob = graph.saveCheckpoint();
    blob.at(offset) = value;
    SynapseGraph changed = graph;
    EXPECT_TRUE(changed.loadCheckpoint(BlobCursor(blob)));
    return changed;
}

// The last byte of the record of edge: for edge 5 that is the header plus six records, minus one.
// It must stay in step with the layout of the saved graph.
std::size_t liveByteOf(EdgeId edge) {
    return kSynapseGraphHeaderBytes + edge * kSynapseRecordBytes + kSynapseRecordBytes - 1;
}

// Every pending event of the store, drained.
std::vector<JorvEvent> pendingEvents(IEventStore& store) {
    // Empties the store as it collects, so a second call would find nothing. The limit of half the
    // largest time lies beyond the times used here, and the loop ends when nextWindow has no
    // further window to give.
    std::vector<JorvEvent> all;
    std::vector<JorvEvent> window;
    ModelTime start = 0;
    ModelTime end = 0;
    while (store.nextWindow(std::numeric_limits<ModelTime>::max() / 2, window, start, end)) {
        all.insert(all.end(), window.begin(), window.end());
    }
    return all;
}

// A commit hook that supports resident commits and records them.
class RecordingHook final : public IWindowCommit, public IWindowObserver {
public:
    struct Window {
        ModelTime start;
        ModelTime end;
        std::vector<FireRecord> fires;
        std::vector<DeliveryCause> causes;
    };

    // Counts the windows committed through the host's path; the hooked test expects zero, since
    // its whole run has to be resident.
    void commitWindow(ModelTime, ModelTime, std::span<const FireRecord>, const SynapseGraph&) override {
        ++hostWindows;
    }
    bool supportsResidentCommit() const override { return true; }
    void commitResident(ModelTime start, ModelTime end, std::span<const FireRecord> fires,
                        std::span<const DeliveryCause> causes) override {
        windows.push_back({start, end, {fires.begin(), fires.end()}, {causes.begin(), causes.end()}});
    }
    void observeEvents(std::span<const JorvEvent>, std::uint64_t) override {}
    void observeScheduled(const JorvEvent&, std::uint64_t) override {}
    void observeSample(const JorvEvent&, std::span<const Kernel::State>, const SynapseGraph&) override {}
    void observeSampleDetailed(const JorvEvent&, std::span<const Kernel::State>,
                               std::span<const std::int64_t>, const SynapseGraph&) override {}

    std::vector<Window> windows;
    int hostWindows = 0;
};

// The refused cases depart from a network that runs resident. The first row is the control: it
// must run, or the refusals in the other rows would prove nothing. A refusal must have no effect,
// since the same windows can then still be run on the host.
TEST(ResidentEntryPoints, DeclineWhatTheDeviceCannotRunAndLeaveTheStoreAsItWas) {
    const SynapseGraph base = Testing::residentTestGraph();
    std::vector<Synapse> longer = Testing::synapsesOf(base);
    // One synapse out of 4096 is enough to rule the resident run out.
    longer[7].delay = 2 * kDMin;
    std::vector<Synapse> disabled = Testing::synapsesOf(base);
    disabled[7].enabled = false;
    std::vector<Synapse> noFanOutOfZero = Testing::synapsesOf(base);
    std::erase_if(noFanOutOfZero, [](const Synapse& s) { return s.source == 0; });
    SynapseGraph halfGain = base;
    halfGain.setEdgeGroupGain(halfGain.addEdgeGroup("g", {3}), 0.5);
    const JorvEvent delivery = Testing::sensoryInput(kDMin, 4, 1.0, EventKind::kSynapticDelivery);
    // One input more than n + edges / 2: with 1024 neurons and 4096 synapses that is 1024 + 2048 +
    // 1 = 3073.
    const std::vector<JorvEvent> tooMany = Testing::sensoryInputs(
        kResidentNeurons, kResidentNeurons + base.outgoingEdgeIds().size() / 2 + 1, 0, kHorizon / 2, 0.1, 9);

    const struct {
        const char* what;
        SynapseGraph graph;
        std::vector<JorvEvent> inputs;
        ModelTime horizon;
        bool runs;
    } cases[] = {
        {"1024 neurons", base, inputs(), kHorizon, true},
        {"1023 neurons", Testing::residentTestGraph(kResidentNeurons - 1), {}, kHorizon, false},
        {"a longer delay", SynapseGraph(kResidentNeurons, longer, kDMin), inputs(), kHorizon, false},
        {"a disabled synapse", SynapseGraph(kResidentNeurons, disabled), inputs(), kHorizon, false},
        {"a kind-0 input", base, {delivery}, kHorizon, false},
        {"a gain of 0.5", halfGain, inputs(), kHorizon, false},
        {"closed excitatory routes", withSavedByte(base, 25, 0), inputs(), kHorizon, false},
        {"closed inhibitory routes", withSavedByte(base, 26, 0), inputs(), kHorizon, false},
        {"no fan-out of neuron 0", SynapseGraph(kResidentNeurons, noFanOutOfZero), inputs(), kHorizon, false},
        {"more inputs than queue slots", base, tooMany, kHorizon, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool compact : {false, true}) {
            DeviceEmulator emulator;
            CudaWindowBackend backend(compact, emulator);
            auto engine = residentEngine(c.graph, Testing::deterministicFiring(), c.horizon, c.inputs);
            // A resident run consumes its inputs from the store. After a refusal the saved form
            // must be equal byte for byte, or a host run would miss events or see them changed.
            const Blob store = engine->store().saveCheckpoint();
            const bool ran = compact ? backend.advanceResidentStreaming(*engine, kHorizon / 2)
                                     : backend.advanceResident(*engine, c.horizon);
            EXPECT_EQ(ran, c.runs) << "compact " << compact;
            if (!c.runs) {
                EXPECT_EQ(engine->store().saveCheckpoint(), store);
                EXPECT_EQ(engine->windowCount(), 0U);
                EXPECT_EQ(emulator.launches().size(), 0U);
            }
        }
    }

    // A horizon between two window ends cannot be run whole.
    DeviceEmulator emulator;
    CudaWindowBackend backend(false, emulator);
    auto engine = residentEngine(base, Testing::deterministicFiring(), kHorizon + 1, inputs());
    EXPECT_FALSE(backend.advanceResident(*engine, kHorizon + 1));
}

TEST(ResidentEntryPoints, ACanonicalRunLeavesTheEngineAsTheHostWouldWithTheDeviceHandles) {
    const SynapseGraph graph = Testing::residentTestGraph();
    struct Case {
        const char* what;
        Kernel::Firing firing;
        std::vector<JorvEvent> inputs;
    };
    // The first case is driven by its inputs. The second has none, so its activity has to start
    // from randomly drawn candidates, which puts the random streams to the test.
    const Case cases[] = {{"deterministic with inputs", Testing::deterministicFiring(), inputs()},
                          {"stochastic without inputs", Testing::stochasticFiring(), {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = residentEngine(graph, c.firing, kHorizon, c.inputs);
        CpuWindowBackend cpu;
        host->advance(cpu, kHorizon);
        ASSERT_GT(host->fireLog().size(), 100U);

        DeviceEmulator emulator;
        CudaWindowBackend backend(false, emulator);
        auto device = residentEngine(graph, c.firing, kHorizon, c.inputs);
        device->advance(backend, kHorizon);
        // Without a launch the backend would have left the windows to the host, and the comparison
        // would be of the host with itself.
        ASSERT_GT(emulator.launches().size(), 0U);
        EXPECT_TRUE(device->fireLogSorted());
        Testing::expectSameRun(*device, *host);
        Testing::expectSameWork(*device, *host);
        for (const PendingCandidate& candidate : device->candidates()) {
            // A candidate before the horizon would have come due within the run, so what remains
            // is none at all (-1) or one at the horizon or later.
            EXPECT_TRUE(candidate.time == -1 || candidate.time >= kHorizon);
            EXPECT_EQ(candidate.handle, kNoCauseHandle);
        }
        // The store holds exactly the deliveries still on their way.
        const auto key = [](const JorvEvent& e) { return std::tuple(e.time, e.target, e.edge, e.value); };
        // The key leaves out the handle, which differs between host and device. Events with equal
        // keys are interchangeable, so sorting both sides by key makes the comparison independent
        // of numbering and store order.
        std::vector<JorvEvent> expected = pendingEvents(host->store());
        std::vector<JorvEvent> got = pendingEvents(device->store());
        // The host's store may also hold events of other kinds, which are dropped from the
        // expected side. The device's side is not filtered, so a stray event there shows up as a
        // wrong count.
        std::erase_if(expected, [](const JorvEvent& e) { return e.kind != EventKind::kSynapticDelivery; });
        const auto byKey = [&](const JorvEvent& a, const JorvEvent& b) { return key(a) < key(b); };
        std::sort(expected.begin(), expected.end(), byKey);
        std::sort(got.begin(), got.end(), byKey);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(key(got[k]), key(expected[k]));
        }
        EXPECT_EQ(backend.checkpoint(), nullptr);
        std::vector<float> membrane(1);
        EXPECT_FALSE(backend.readCompactMembrane(std::vector<std::uint64_t>{1}, membrane));
    }
}

// A graph loaded with a synapse that no longer delivers: the device numbers each window's deliveries
// from base + k x (n + live / 2), and so must the replay, or the hook's handles would name events the
// store never holds.
TEST(ResidentEntryPoints, AHookedRunReplaysEveryWindowWithTheDeviceHandles) {
    for (const bool withDeadSynapse : {false, true}) {
        SCOPED_TRACE(withDeadSynapse);
        SynapseGraph graph = Testing::residentTestGraph();
        // Clearing the live byte keeps the synapse in the graph but takes it out of the live
        // count, so the two counts differ by one and the handle arithmetic below must use the
        // smaller.
        if (withDeadSynapse) {
            graph = withSavedByte(graph, liveByteOf(5), 0);
            ASSERT_EQ(graph.liveCount() + 1, graph.synapseCount());
        }
        RecordingHook hook;
        DeviceEmulator emulator;
        CudaWindowBackend backend(false, emulator);
        auto engine = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs(0, kHorizon));
        engine->setCommitHook(&hook);
        engine->setObserverHook(&hook);
        // Read before the run, because the run moves the counter on and the expected handles count
        // from its value at the start.
        const std::uint64_t base = engine->store().nextSequence();
        engine->advance(backend, kHorizon);
        ASSERT_EQ(hook.windows.size(), 20U);
        EXPECT_EQ(hook.hostWindows, 0);

        // The stride between windows: 1024 + 4096 / 2 = 3072, or 1024 + 4095 / 2 = 3071 with the
        // dead synapse, as the division drops the half. Delivery 2 of window 2 then has handle
        // base + 6146 or base + 6144.
        const std::uint64_t per = graph.nodeCount() + graph.outgoingEdgeIds().size() / 2;
        std::vector<FireRecord> replayed;
        for (std::uint64_t k = 0; k < hook.windows.size(); ++k) {
            const RecordingHook::Window& w = hook.windows[k];
            EXPECT_EQ(w.start, static_cast<ModelTime>(k) * kDMin);
            // Within a window the hook gets the fires by neuron and then by time, not in the time
            // order of the log.
            EXPECT_TRUE(std::is_sorted(w.fires.begin(), w.fires.end(), [](const auto& a, const auto& b) {
                return a.neuron != b.neuron ? a.neuron < b.neuron : a.time < b.time;
            }));
            replayed.insert(replayed.end(), w.fires.begin(), w.fires.end());
            for (std::size_t j = 0; j < w.causes.size(); ++j) {
                EXPECT_EQ(w.causes[j].event.handle, base + k * per + j);
            }
        }
        // Turns the neuron order into the log's time order. Stable sorting keeps fires of one time
        // in neuron order, and the windows follow one another in time, so their fires do not mix.
        std::stable_sort(replayed.begin(), replayed.end(),
                         [](const auto& a, const auto& b) { return a.time < b.time; });
        EXPECT_EQ(Testing::timesAndNeurons(replayed), Testing::timesAndNeurons(engine->fireLog()));

        // The last window's deliveries are the store's pending events, handle for handle.
        std::vector<JorvEvent> pending = pendingEvents(engine->store());
        ASSERT_GT(pending.size(), 0U);
        std::vector<JorvEvent> last;
        for (const DeliveryCause& c : hook.windows.back().causes) {
            last.push_back(c.event);
        }
        const auto byHandle = [](const JorvEvent& a, const JorvEvent& b) { return a.handle < b.handle; };
        std::sort(pending.begin(), pending.end(), byHandle);
        std::sort(last.begin(), last.end(), byHandle);
        ASSERT_EQ(pending.size(), last.size());
        for (std::size_t j = 0; j < last.size(); ++j) {
            EXPECT_EQ(pending[j], last[j]) << j;
        }
        // Later events must not reuse a handle. The counter lands on base + 20 strides, 61'440 for
        // a stride of 3072, or further if the last window numbered deliveries beyond its own
        // block. pending is sorted by now, so its last entry has the highest handle.
        EXPECT_EQ(engine->store().nextSequence(), std::max(base + 20 * per, pending.back().handle + 1));
    }
}

// Between the run and materialization the engine has the new work counters, while its fires and
// states are still those of the start. The test checks both sides of that step and the exact
// amount of data it downloads.
TEST(ResidentEntryPoints, ACompactRunKeepsTheStateOnTheDeviceUntilMaterialized) {
    const SynapseGraph graph = Testing::residentTestGraph();
    auto host = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs());
    CpuWindowBackend cpu;
    host->advance(cpu, kHorizon);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto device = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs());
    device->advance(backend, kHorizon);
    Testing::expectSameWork(*device, *host);
    EXPECT_TRUE(device->fireRecords().empty());
    EXPECT_EQ(device->states()[0].last_update, 0);

    const std::uint64_t fires = host->fireLog().size();
    const std::uint64_t before = backend.stats().stateDownloadBytes;
    ASSERT_TRUE(backend.materializeResident(*device));
    const Blob materialized = device->saveCheckpoint();
    device->advance(backend, kHorizon);  // nothing is left to run
    EXPECT_EQ(device->saveCheckpoint(), materialized);
    std::vector<JorvEvent> pending = pendingEvents(device->store());
    // Counted by time and not by store size, so that the last check can tell whether consumed
    // inputs are left in the store.
    const auto arrivals = static_cast<std::uint64_t>(
        std::count_if(pending.begin(), pending.end(), [](const JorvEvent& e) { return e.time >= kHorizon; }));
    // A fire costs 24 bytes, a delivery on its way 48 and a neuron 72, plus 56 fixed. With 100
    // fires and 10 deliveries that would be 2'400 + 480 + 73'728 + 56 = 76'664.
    EXPECT_EQ(backend.stats().stateDownloadBytes - before,
              (fires + 2 * arrivals + 3 * kResidentNeurons) * 24 + 56);
    Testing::expectSameRun(*device, *host);
    Testing::expectSameWork(*device, *host);
    // The first materialization closed the session, so a second has nothing to hand over and
    // answers false.
    EXPECT_FALSE(backend.materializeResident(*device));
    // The inputs the device consumed are gone from the store: only the deliveries past the horizon wait.
    EXPECT_EQ(arrivals, pending.size());
}

// The session is carried across calls: state stays on the device while fires are drained, and
// materialization has to join the drained parts into one log. Inputs reach to the horizon, so the
// second call also needs those due after window 5.
TEST(ResidentEntryPoints, StreamingContinuesTheSessionAndMaterializesItsDrainedFires) {
    const SynapseGraph graph = Testing::residentTestGraph();
    auto host = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs(0, kHorizon));
    CpuWindowBackend cpu;
    host->advance(cpu, 12 * kDMin);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto device = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs(0, kHorizon));
    device->advance(backend, 5 * kDMin);
    EXPECT_EQ(device->windowCount(), 5U);
    const std::size_t launches = emulator.launches().size();
    // Asking for the end already reached is granted without a launch; asking for an earlier one is
    // refused, as the session cannot run backwards.
    EXPECT_TRUE(backend.advanceResidentStreaming(*device, 5 * kDMin));
    EXPECT_EQ(emulator.launches().size(), launches);
    EXPECT_FALSE(backend.advanceResidentStreaming(*device, 4 * kDMin));
    device->advance(backend, 12 * kDMin);
    EXPECT_EQ(device->windowCount(), 12U);
    EXPECT_TRUE(device->fireRecords().empty());

    ASSERT_TRUE(backend.materializeResident(*device));
    Testing::expectSameRun(*device, *host);
    Testing::expectSameWork(*device, *host);
}

// Between two streaming calls the graph changes in a way the device cannot follow: the second call
// declines, and the engine goes on on the host from the materialized state.
TEST(ResidentEntryPoints, AGainChangeBetweenStreamingCallsMakesTheNextDecline) {
    SynapseGraph graph = Testing::residentTestGraph();
    graph.addEdgeGroup("g", {3, 4});
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = residentEngine(graph, Testing::deterministicFiring(), kHorizon, inputs());
    EXPECT_TRUE(backend.advanceResidentStreaming(*engine, 4 * kDMin));
    engine->setNamedEdgeGroupGain("g", 0.5);
    EXPECT_FALSE(backend.advanceResidentStreaming(*engine, 8 * kDMin));
    // Still 4: the refusing call ran no window, so the host can go on from there.
    EXPECT_EQ(engine->windowCount(), 4U);
}

// Low hazard at rest, high when driven: no candidate before the inputs, many pending after them.
Kernel::Firing drivenFiring() {
    Kernel::Firing f;
    f.hazard = 1.0;
    f.hazard_beta = 6.0;
    f.threshold = 1.0;
    f.max_hazard = 5'000.0;
    return f;
}

TEST(ResidentEntryPoints, AfterMaterializationAPendingCandidateFiresOnTheHostAtItsTime) {
    const SynapseGraph graph = Testing::residentTestGraph();
    // Inputs stop at window 4, before the switch to the host at window 5, so later fires have to
    // come from recurrent deliveries or pending candidates.
    const std::vector<JorvEvent> driven = Testing::sensoryInputs(kResidentNeurons, 800, 0, 4 * kDMin, 2.0, 5);
    constexpr ModelTime kT1 = 5 * kDMin;
    constexpr ModelTime kT2 = 12 * kDMin;
    auto host = residentEngine(graph, drivenFiring(), kHorizon, driven);
    CpuWindowBackend cpu;
    host->advance(cpu, kT2);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto device = residentEngine(graph, drivenFiring(), kHorizon, driven);
    ASSERT_TRUE(backend.advanceResidentStreaming(*device, kT1));
    ASSERT_TRUE(backend.materializeResident(*device));
    // There must be candidates to carry across the switch, or the comparison would not touch their
    // hand-over.
    const auto pending = std::count_if(device->candidates().begin(), device->candidates().end(),
                                       [](const PendingCandidate& c) { return c.time >= kT1; });
    ASSERT_GT(pending, 0);
    device->advance(backend, kT2);  // the session is closed: every window from T1 runs on the host
    Testing::expectSameRun(*device, *host);
    // A cause of kNoCauseHandle marks a fire with no delivered event behind it. At least one from
    // T1 on shows that the host did fire candidates in the windows it ran.
    const auto spontaneousLater =
        std::count_if(device->fireLog().begin(), device->fireLog().end(),
                      [](const FireRecord& f) { return f.time >= kT1 && f.cause == kNoCauseHandle; });
    EXPECT_GT(spontaneousLater, 0);
}

// Every neuron driven over threshold in one window: its deliveries outnumber the queue's slots.
std::vector<JorvEvent> floodAt(ModelTime time) {
    // 1024 fires with four synapses each send 4096 deliveries, more than the 1024 + 4096 / 2 =
    // 3072 slots of the queue.
    std::vector<JorvEvent> flood;
    for (NodeId i = 0; i < kResidentNeurons; ++i) {
        flood.push_back(Testing::sensoryInput(time, i, 1.5));
    }
    return flood;
}

// No result of the failed run may reach the engine, so the engine must equal its saved form, and
// no session may remain that could be materialized or checkpointed.
TEST(ResidentEntryPoints, AFailedCompactRunLeavesTheHostStateAuthoritative) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = residentEngine(Testing::residentTestGraph(), Testing::deterministicFiring(), kHorizon,
                                 floodAt(kDMin));
    const Blob before = engine->saveCheckpoint();
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.advanceResident(*engine, kHorizon); }),
              "resident CUDA terminal capacity exceeded");
    EXPECT_FALSE(backend.materializeResident(*engine));
    EXPECT_EQ(backend.checkpoint(), nullptr);
    EXPECT_EQ(engine->saveCheckpoint(), before);
}

// The flood lies in window 6: the first call ends at 4 and succeeds, the second fails on its way
// to 10. The engine never received the state of the first four windows, so it cannot go on alone,
// and the device session is no longer usable.
TEST(ResidentEntryPoints, AFailedContinuationRestoresTheStoreAndPoisonsTheBackend) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = residentEngine(Testing::residentTestGraph(), Testing::deterministicFiring(), kHorizon,
                                 floodAt(6 * kDMin));
    ASSERT_TRUE(backend.advanceResidentStreaming(*engine, 4 * kDMin));
    // Taken after the first call: the failed one must put back what it took from the store, not
    // the inputs already consumed before.
    const Blob store = engine->store().saveCheckpoint();
    EXPECT_EQ(
        Testing::errorOf<WindowEngineError>([&] { backend.advanceResidentStreaming(*engine, 10 * kDMin); }),
        "resident CUDA streaming capacity exceeded");
    EXPECT_EQ(engine->store().saveCheckpoint(), store);
    EXPECT_EQ(engine->windowCount(), 4U);
    const std::vector<std::uint64_t> nodes = {1};
    std::vector<std::uint64_t> counts(1);
    std::vector<FireRecord> fires;
    // Each entry has to throw. An answer of false or null would read as "the host holds the
    // state", but the host's states stop short of the four windows that ran. The calls go one
    // after another on the same backend, so none of them may clear the poison.
    const std::function<void()> poisoned[] = {
        [&] { engine->advance(backend, 10 * kDMin); },
        [&] { backend.materializeResident(*engine); },
        [&] { backend.checkpoint(); },
        [&] { backend.readCompactSpikeCounts(nodes, counts); },
        [&] { backend.readCompactObserverFires(nodes, fires); },
    };
    for (const auto& call : poisoned) {
        EXPECT_EQ(Testing::errorOf<WindowEngineError>(call), kResidentSessionPoisoned);
    }

    // An engine back at its start clears the poison.
    auto fresh =
        residentEngine(Testing::residentTestGraph(), Testing::deterministicFiring(), kHorizon, inputs());
    EXPECT_TRUE(backend.advanceResidentStreaming(*fresh, 4 * kDMin));
}

// Here the flood hits the first call. The engine still holds the full state from the start and the
// store is put back, so nothing is lost: the session closes and the backend counts as fresh again,
// without poison.
TEST(ResidentEntryPoints, AFailedFirstStreamingCallClosesTheSessionWithoutPoison) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = residentEngine(Testing::residentTestGraph(), Testing::deterministicFiring(), kHorizon,
                                 floodAt(kDMin));
    const Blob store = engine->store().saveCheckpoint();
    EXPECT_EQ(
        Testing::errorOf<WindowEngineError>([&] { backend.advanceResidentStreaming(*engine, 4 * kDMin); }),
        "resident CUDA streaming capacity exceeded");
    EXPECT_EQ(engine->store().saveCheckpoint(), store);
    EXPECT_EQ(backend.deviceState().poisoned, 0);
    EXPECT_EQ(backend.deviceState().sessionOpen, 0);
    EXPECT_EQ(backend.deviceState().fresh, 1);
    EXPECT_FALSE(backend.materializeResident(*engine));
}

// The same streaming run and materialization on a real device, where there is one.
TEST(ResidentEntryPoints, RealDeviceStreamsAsTheHostRuns) {
    if (!hasCudaDevice()) {
        GTEST_SKIP() << "no usable CUDA device on this machine";
    }
    const SynapseGraph graph = Testing::residentTestGraph();
    auto host = residentEngine(graph, Testing::stochasticFiring(), kHorizon);
    CpuWindowBackend cpu;
    host->advance(cpu, kHorizon);

    // No emulator is passed, so this backend drives the actual device.
    CudaWindowBackend backend(true);
    auto device = residentEngine(graph, Testing::stochasticFiring(), kHorizon);
    device->advance(backend, kHorizon);
    ASSERT_TRUE(backend.materializeResident(*device));
    // States are compared byte for byte, so the device's arithmetic must give exactly the values
    // of the CPU's.
    Testing::expectSameRun(*device, *host);
    Testing::expectSameWork(*device, *host);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
