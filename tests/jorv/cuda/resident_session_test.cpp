// The resident session through the host emulator: its device steps in order, the handles it gives
// deliveries, its refusals, capacity overruns, transfer counters and streaming segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/resident_arena.hpp"
#include "jorv/cuda/resident_network.hpp"
#include "jorv/cuda/resident_session.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::DeviceEmulator;
using Testing::ThreadOrder;

// These tests drive runResidentSession on the host emulator and look at three things: the returned
// result, the error text and the state left in the backend. Failing one device call at a time
// reveals the order of steps, while arithmetic on the queue capacity predicts handle ranges and
// array sizes. Sessions that stay open are continued by a second request on the same backend,
// whose start must be the earlier end. Tests of results repeat under several thread orders with a
// new emulator for each, so nothing carries over between orders.
constexpr ModelTime kDMin = Testing::kResidentDMin;
// A result that depended on which emulated thread runs first would differ between these orders.
constexpr ThreadOrder kOrders[] = {ThreadOrder::Ascending, ThreadOrder::Descending, ThreadOrder::Shuffled};

// Computed here from the graph, so that the tests check the session against an independent figure.
// The division rounds down; 64 neurons with 4 synapses each give 64 + 256 / 2 = 192.
std::uint64_t queueCapacity(const SynapseGraph& graph) {
    return graph.nodeCount() + graph.outgoingEdgeIds().size() / 2;
}

// The step whose failure `message` reports: "CUDA <step>: emulated error 7" gives <step>.
std::string stepOf(const std::string& message) {
    const std::string prefix = "CUDA ";
    const std::string suffix = ": emulated error 7";
    // The length test has to come before the suffix comparison: for a shorter message the unsigned
    // subtraction would wrap around. It also keeps prefix and suffix from overlapping. Text of
    // another form is returned marked, so that it shows up in the list comparison.
    if (message.rfind(prefix, 0) != 0 || message.size() < prefix.size() + suffix.size() ||
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "<unexpected: " + message + ">";
    }
    return message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
}

TEST(ResidentSession, AFreshSessionRunsItsFirstWindowInTheseSteps) {
    const SynapseGraph graph = Testing::residentNetwork(16, 3, 1);
    const std::vector<JorvEvent> inputs =
        Testing::withHandles(Testing::sensoryInputs(16, 6, 0, kDMin, 1.5, 2));
    // A horizon of one d_min gives exactly one window, so the list holds the opening, one pass of
    // the window steps and the final downloads.
    ResidentSessionRequest request = Testing::wholeHorizon(Testing::deterministicFiring(), kDMin, inputs);
    // The inputs have handles 1 to 6, so handles from 100 on cannot collide with them.
    request.sequenceBase = 100;

    // Failing the k-th device call names the k-th step; a run that no failure reaches has ended.
    std::vector<std::string> steps;
    // Each round needs a new emulator and backend: a reused one would already hold its allocations
    // and skip those steps. With the 43 steps expected below, the round with k = 44 meets no
    // failure and ends the loop.
    for (std::uint64_t k = 1;; ++k) {
        DeviceEmulator emulator;
        CudaWindowBackend backend(false, emulator);
        emulator.failCall(k, DeviceEmulator::emulatedError(7));
        // The assertions return from the lambda only. They run just in the round without a
        // failure, and make sure that the listed run really had fires and deliveries to handle.
        const std::string message = Testing::errorOf<WindowEngineError>([&] {
            const ResidentSessionResult r = runResidentSession(backend, graph, request);
            ASSERT_TRUE(r.ok);
            ASSERT_GT(r.fires.size(), 0U);
            ASSERT_GT(r.futureEvents.size(), 0U);
        });
        if (message == "<no error>") {
            break;
        }
        steps.push_back(stepOf(message));
        // Stops the loop if every round kept failing, for example when a failure is raised
        // whatever k is.
        ASSERT_LT(k, 100U);
    }
    // The order carries dependencies: inputs are appended before the queue is sorted, fan-out and
    // targets are counted before their offsets are scanned, and the offsets exist before
    // deliveries are emitted. The spike count and the overflow flag are read before the fire log.
    // A device call added to the session needs its entry at the matching place here.
    const std::vector<std::string> expected = {
        "alloc resident arena",
        "alloc resident fire segment",
        "upload resident CSR offsets",
        "upload resident targets",
        "upload resident values",
        "upload resident RNG",
        "clear resident spikes",
        "clear resident per-neuron spike counts",
        "clear resident fire overflow",
        "clear resident metrics",
        "launch resident initialization",
        "synchronise resident initialization",
        "upload resident input count",
        "upload resident sequence base",
        "upload resident window sequence base",
        "upload resident sensory bucket",
        "invalidate resident queue tail",
        "reserve resident sensory bucket",
        "append resident sensory bucket",
        "sort resident queue",
        "convert resident bucket",
        "process resident window",
        "count resident fan-out",
        "clear resident target counts",
        "count resident targets",
        "scan resident fan-out offsets",
        "scan resident target offsets",
        "clear resident target cursors",
        "emit resident fan-out",
        "finish resident queue",
        "sort resident target segments",
        "synchronise resident recurrence",
        "download resident spikes",
        "download fire overflow",
        "sort resident fire segment",
        "download resident fire log",
        "download resident states",
        "download resident final RNG",
        "download resident pending times",
        "download resident pending bounds",
        "download resident metrics",
        "download resident future event count",
        "download resident future bucket",
    };
    EXPECT_EQ(steps, expected);
}

TEST(ResidentSession, WindowKHandsOutHandlesInItsOwnRange) {
    const SynapseGraph graph = Testing::residentNetwork(64, 4, 3);
    // Here 64 + 256 / 2 = 192, the number of handles set aside for each window whether or not they
    // are used.
    const std::uint64_t m = queueCapacity(graph);
    // Must stay above the 41 input handles, because the loop below tells staged inputs from
    // deliveries by handle alone.
    constexpr std::uint64_t kBase = 1'000;
    constexpr std::uint64_t kWindows = 12;
    std::vector<JorvEvent> inputs = Testing::sensoryInputs(64, 40, 0, 6 * kDMin, 1.5, 4);
    // Copies an input only to have a filled event; its time and value are replaced next, while its
    // target stays.
    inputs.push_back(inputs.front());
    inputs.back().time = kWindows * kDMin - 1;  // the last instant of the segment is still delivered
    // Far above the threshold of 1.0, since a fire at exactly this time and neuron is looked for
    // below.
    inputs.back().value = 5.0;
    // Numbered only after the extra input was added, so that it gets handle 41 and counts as
    // staged too.
    inputs = Testing::withHandles(inputs);
    ResidentSessionRequest request =
        Testing::wholeHorizon(Testing::deterministicFiring(), kWindows * kDMin, inputs);
    request.sequenceBase = kBase;

    for (const ThreadOrder order : kOrders) {
        DeviceEmulator emulator;
        emulator.setThreadOrder(order);
        CudaWindowBackend backend(false, emulator);
        const ResidentSessionResult r = runResidentSession(backend, graph, request);
        ASSERT_TRUE(r.ok);
        std::uint64_t delivered = 0;
        for (const FireRecord& f : r.fires) {
            const auto window = static_cast<std::uint64_t>(f.time / kDMin);
            if (f.cause == kNoCauseHandle || f.cause <= inputs.size()) {
                continue;  // caused by a staged input
            }
            // A delivery takes one d_min, so it cannot cause a fire in window 0. The check also
            // keeps window - 1 from wrapping around.
            ASSERT_GE(window, 1U);
            // The cause was emitted one window before the fire. A fire at 3,400,000 lies in window
            // 3, so its handle comes from window 2: from 1000 + 2 * 192 = 1384 up to 1575.
            EXPECT_GE(f.cause, kBase + (window - 1) * m) << "fire at " << f.time;
            EXPECT_LT(f.cause, kBase + window * m) << "fire at " << f.time;
            ++delivered;
        }
        // Without enough fires caused by deliveries, the range checks above would pass on almost
        // nothing.
        EXPECT_GE(delivered, 10U);
        EXPECT_TRUE(std::any_of(r.fires.begin(), r.fires.end(), [&](const FireRecord& f) {
            return f.time == inputs.back().time && f.neuron == inputs.back().target;
        }));

        ASSERT_FALSE(r.futureEvents.empty());
        for (const JorvEvent& e : r.futureEvents) {
            // What is left over was emitted by the last window, number 11, so its handles run from
            // 1000 + 11 * 192 = 3112 to 3303.
            EXPECT_GE(e.handle, kBase + (kWindows - 1) * m);
            EXPECT_LT(e.handle, kBase + kWindows * m);
            // A fire in the last window happens less than one d_min before the horizon, so its
            // delivery falls in the one window after it.
            EXPECT_GE(e.time, request.horizon);
            EXPECT_LT(e.time, request.horizon + kDMin);
            // The edge of an event is looked up as an EdgeId. The network is shuffled so that CSR
            // positions differ from these ids, and a mix-up of the two would show as a wrong
            // source or target.
            const Synapse& s = graph.synapse(e.edge);
            EXPECT_EQ(e.kind, EventKind::kSynapticDelivery);
            EXPECT_EQ(s.source, e.source);
            EXPECT_EQ(s.target, e.target);
            // Widening a float to double is exact, so plain equality is right here. Inhibition is
            // carried by the sign of the value.
            EXPECT_EQ(e.value, s.inhibitory ? -static_cast<double>(s.weight) : static_cast<double>(s.weight));
        }
    }
}

// One way to spoil a request that is otherwise accepted. The change may touch the request, the
// graph and the inputs, and the name only labels a failed expectation.
struct RefusalCase {
    const char* name;
    std::function<void(ResidentSessionRequest&, SynapseGraph&, std::vector<JorvEvent>&)> change;
    const char* message;
};

TEST(ResidentSession, RefusesWhatItCannotRunWithTheseMessages) {
    const auto synapse = [](NodeId from, NodeId to, ModelTime delay, bool enabled = true) {
        Synapse s;
        s.source = from;
        s.target = to;
        s.weight = 0.5f;
        s.delay = delay;
        s.enabled = enabled;
        return s;
    };
    const auto sensory = [](ModelTime time, NodeId target, std::uint8_t kind = EventKind::kSensoryInput) {
        return Testing::sensoryInput(time, target, 1.0, kind);
    };
    // The case about the largest time uses the horizon 9,223,372,036,854,000,000. It fits by
    // itself, but only 775,807 remain up to kMax, less than one d_min of 1,000,000, so a delivery
    // after the last window could not be timed.
    const ModelTime kMax = std::numeric_limits<ModelTime>::max();
    const RefusalCase cases[] = {
        {"neuron 0 has no outgoing synapse",
         [&](auto&, auto& g, auto&) { g = SynapseGraph(4, {synapse(1, 2, kDMin)}); },
         "invalid resident recurrence dimensions"},
        {"d_min is 0", [](auto& r, auto&, auto&) { r.dMin = 0; }, "invalid resident recurrence dimensions"},
        {"the horizon is 0", [](auto& r, auto&, auto&) { r.horizon = 0; },
         "invalid resident recurrence dimensions"},
        {"deliveries would pass the largest time",
         [](auto& r, auto&, auto&) { r.horizon = (kMax - kDMin) / kDMin * kDMin + kDMin; },
         "invalid resident recurrence dimensions"},
        {"a start between windows", [](auto& r, auto&, auto&) { r.start = kDMin / 2; },
         "invalid resident recurrence segment"},
        {"an end past the horizon", [](auto& r, auto&, auto&) { r.end = r.horizon + kDMin; },
         "invalid resident recurrence segment"},
        {"an empty segment",
         [](auto& r, auto&, auto&) {
             // Both ends are window boundaries inside the horizon, so the zero length is the only
             // thing left to refuse.
             r.start = kDMin;
             r.end = kDMin;
         },
         "invalid resident recurrence segment"},
        {"a continuation without a session", [](auto& r, auto&, auto&) { r.continuation = true; },
         "resident CUDA session does not match continuation"},
        {"a synapse of twice d_min",
         [&](auto&, auto& g, auto&) {
             // Neuron 0 keeps a synapse here, otherwise the graph would already be refused as in
             // the first case, with another message.
             g = SynapseGraph(4, {synapse(0, 1, kDMin), synapse(1, 2, 2 * kDMin)});
         },
         "resident recurrence requires enabled d_min edges"},
        {"a disabled synapse",
         [&](auto&, auto& g, auto&) {
             // The delays are right this time, so the refusal comes from the disabled synapse
             // alone.
             g = SynapseGraph(4, {synapse(0, 1, kDMin), synapse(1, 2, kDMin, false)});
         },
         "resident recurrence requires enabled d_min edges"},
        {"more fires than 64 bits count",
         [](auto& r, auto& g, auto&) {
             // Four neurons over 2^62 windows of length 1 make 2^64 neuron windows, one more than
             // the largest 64-bit count. The synapses need the delay 1 as well, or the check on
             // d_min edges would refuse first.
             g = Testing::residentNetwork(4, 1, 8, 1);
             r.dMin = 1;
             r.horizon = ModelTime{1} << 62;
         },
         "resident CUDA fire-log capacity overflow"},
        {"a delivery among the inputs", [&](auto&, auto&, auto& in) { in = {sensory(0, 1, 0)}; },
         "resident CUDA initial input must be sensory or perturbation"},
        {"an input to a neuron outside the graph", [&](auto&, auto&, auto& in) { in = {sensory(0, 4)}; },
         "resident CUDA input must target a neuron before the horizon"},
        {"an input at the segment's end", [&](auto& r, auto&, auto& in) { in = {sensory(r.horizon, 1)}; },
         "resident CUDA input must target a neuron before the horizon"},
        {"an input before the segment",
         [&](auto& r, auto&, auto& in) {
             // One unit before the start: inputs must lie in the half-open range from start to
             // end.
             r.start = kDMin;
             in = {sensory(kDMin - 1, 1)};
         },
         "resident CUDA input must target a neuron before the horizon"},
        {"more inputs than the queue holds",
         [&](auto&, auto&, auto& in) { in.assign(4 + 4 / 2 + 1, sensory(0, 1, EventKind::kPerturbation)); },
         "resident CUDA initial input exceeds queue capacity"},
    };
    for (const RefusalCase& c : cases) {
        // Four neurons with one synapse each give a queue of 4 + 4 / 2 = 6 slots, so the last case
        // stages 7 inputs to exceed it by one.
        SynapseGraph graph = Testing::residentNetwork(4, 1, 8);
        std::vector<JorvEvent> inputs;
        ResidentSessionRequest request = Testing::wholeHorizon(Testing::deterministicFiring(), 4 * kDMin, {});
        c.change(request, graph, inputs);
        // The request holds a span, so it is set only after the change: replacing or growing the
        // vector would leave an earlier span pointing at freed memory.
        request.stagedInputs = inputs;
        DeviceEmulator emulator;
        CudaWindowBackend backend(false, emulator);
        EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { runResidentSession(backend, graph, request); }),
                  c.message)
            << c.name;
        // Each case starts from a backend without a session, and a refusal must not leave one
        // open.
        EXPECT_EQ(backend.deviceState().sessionOpen, 0) << c.name;
    }
}

TEST(ResidentSession, RefusesToContinueASessionWhoseQueueWasReallocated) {
    // Both graphs have 8 neurons, but their queues hold 8 + 8 / 2 = 12 and 8 + 24 / 2 = 20
    // entries. The larger one therefore does not fit the arena that the open session uses.
    const SynapseGraph small = Testing::residentNetwork(8, 1, 9);
    const SynapseGraph larger = Testing::residentNetwork(8, 3, 9);
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    ResidentSessionRequest request =
        Testing::wholeHorizon(Testing::deterministicFiring(), 4 * kDMin, {}, false);
    request.streaming = true;
    request.end = 2 * kDMin;
    runResidentSession(backend, small, request);
    ASSERT_EQ(backend.deviceState().sessionOpen, 1);

    // Continues exactly where the first segment ended, so the request passes the check for a
    // matching session and gets as far as the queue check.
    request.start = 2 * kDMin;
    request.end = 4 * kDMin;
    request.continuation = true;
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { runResidentSession(backend, larger, request); }),
              "resident CUDA queue identity was lost");
}

TEST(ResidentSession, AnArenaNeedsNeuronsAndSynapses) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(false, emulator);
    const SynapseGraph noSynapses(4, {});
    EXPECT_EQ(Testing::errorOf<WindowEngineError>(
                  [&] { Cuda::prepareResidentArena(emulator, backend.deviceState(), noSynapses); }),
              "invalid resident CUDA preparation dimensions");
    // The dimensions are checked before anything is allocated, so the refusal leaves nothing to
    // free.
    EXPECT_EQ(emulator.liveAllocations(), 0U);

    const SynapseGraph graph = Testing::residentNetwork(10, 3, 2);
    Cuda::prepareResidentArena(emulator, backend.deviceState(), graph);
    const std::uint64_t n = 10;
    const std::uint64_t e = 30;
    const std::uint64_t m = n + e / 2;
    // With n = 10, e = 30 and m = 25 this is 3520 + 480 + 4600 + 96 = 8696 bytes. An array added
    // to the arena, or an element of another size, changes these factors.
    EXPECT_EQ(backend.deviceState().arenaBytes, 352 * n + 16 * e + 184 * m + 96);
    // The layout function must predict the same size from the two counts alone.
    EXPECT_EQ(Cuda::residentArenaLayout(n, e).bytes, backend.deviceState().arenaBytes);
}

// Every neuron fires at once in the only window: 64 deliveries for a queue of 48.
TEST(ResidentSession, AnOverrunQueueClearsOkAndStillOpensTheSession) {
    const SynapseGraph graph = Testing::residentNetwork(16, 4, 5);
    ASSERT_EQ(queueCapacity(graph), 48U);
    std::vector<JorvEvent> inputs;
    for (NodeId i = 0; i < 16; ++i) {
        // The inputs fall into window 1, so window 0 passes without any event and the overrun
        // happens in the second window.
        inputs.push_back(Testing::sensoryInput(kDMin + 10, i, 5.0));
        inputs.back().handle = i + 1;
    }
    // With the shorter horizon the overrun happens in the last window. With the longer one two
    // more windows follow, and they must not hide it.
    for (const ModelTime horizon : {2 * kDMin, 4 * kDMin}) {
        for (const ThreadOrder order : kOrders) {
            DeviceEmulator emulator;
            emulator.setThreadOrder(order);
            CudaWindowBackend backend(false, emulator);
            const ResidentSessionResult r = runResidentSession(
                backend, graph, Testing::wholeHorizon(Testing::deterministicFiring(), horizon, inputs));
            // An overrun is reported by ok and not by an exception, so a caller has to test ok
            // before using the result. No fires are retained even though neurons fired.
            EXPECT_FALSE(r.ok) << horizon;
            EXPECT_TRUE(r.futureEvents.empty());
            EXPECT_EQ(backend.deviceState().sessionOpen, 1);
            EXPECT_EQ(backend.deviceState().retainedFireCount, 0U);
        }
    }
}

TEST(ResidentSession, CountsTheBytesItMoves) {
    const SynapseGraph graph = Testing::residentNetwork(32, 3, 6);
    const std::uint64_t n = 32;
    const std::vector<JorvEvent> inputs =
        Testing::withHandles(Testing::sensoryInputs(n, 20, 0, 4 * kDMin, 1.5, 7));
    const std::uint64_t s = inputs.size();
    const ModelTime horizon = 8 * kDMin;
    for (const ThreadOrder order : kOrders) {
        // Runs the same session in one of three modes on its own backend, so the byte counters
        // start at zero each time.
        const auto run = [&](bool everything, bool hooked, bool compact) {
            DeviceEmulator emulator;
            emulator.setThreadOrder(order);
            CudaWindowBackend backend(compact, emulator);
            ResidentSessionRequest request =
                Testing::wholeHorizon(Testing::deterministicFiring(), horizon, inputs, everything);
            request.hooked = hooked;
            const ResidentSessionResult r = runResidentSession(backend, graph, request);
            EXPECT_TRUE(r.ok);
            EXPECT_GT(r.spikeCount, 0U);
            // Canonical finalization hands the state to the host; otherwise the device keeps it.
            const CudaDeviceState& state = backend.deviceState();
            EXPECT_EQ(state.fresh, everything ? 1 : 0);
            EXPECT_EQ(state.sessionOpen, 1);
            EXPECT_EQ(state.sessionEnd, horizon);
            EXPECT_EQ(state.retainedFireCount, r.spikeCount);
            // Result and counters are copied out, because backend and emulator end with the
            // lambda.
            return std::make_pair(r, backend.stats());
        };
        const auto [canonical, canonicalStats] = run(true, false, false);
        // Both counts come from the canonical run and serve the later modes too; the compact run
        // returns no fires to count.
        const std::uint64_t f = canonical.spikeCount;
        const std::uint64_t q = canonical.futureEvents.size();
        // The upload is 16 bytes plus 48 per input, 976 for the 20 inputs. The download grows by
        // 24 bytes per fire, 72 per neuron and 48 per event left for later windows.
        EXPECT_EQ(canonicalStats, (BackendStats{16 + 48 * s, 20, 24 * f + 72 * n + 40 + 48 * q, 0, 0}));

        const auto [compact, compactStats] = run(false, false, true);
        EXPECT_TRUE(compact.fires.empty());
        // No fires or states are downloaded in this mode; only the small control figure grows,
        // from 20 to 60 bytes.
        EXPECT_EQ(compactStats, (BackendStats{16 + 48 * s, 60, 0, 0, 0}));

        const auto [hooked, hookedStats] = run(false, true, true);
        EXPECT_EQ(hooked.fires, canonical.fires);
        // A hooked run returns the same fires, causes included, but their 24 bytes each are booked
        // in the last counter and not with the canonical download.
        EXPECT_EQ(hookedStats, (BackendStats{16 + 48 * s, 60, 0, 0, 24 * f}));
    }
}

// What a streaming run leaves on the device, to compare two runs by.
struct DeviceImage {
    std::vector<unsigned char> neurons;  // states, random states, pending times and bounds, spike counts
    std::vector<unsigned char> queue;    // the current queue's arrivals
    std::vector<std::uint64_t> metrics;

    friend bool operator==(const DeviceImage&, const DeviceImage&) = default;
};

std::vector<unsigned char> bytesOf(const void* data, std::size_t bytes) {
    const auto* begin = static_cast<const unsigned char*>(data);
    return {begin, begin + bytes};
}

// Reads the device pointers directly, which works because the emulator keeps its device memory in
// the host's. The image is a copy and stays valid after later runs change the arrays.
DeviceImage imageOf(const CudaDeviceState& s) {
    DeviceImage image;
    const auto append = [&](const void* data, std::size_t bytes) {
        const std::vector<unsigned char> more = bytesOf(data, bytes);
        image.neurons.insert(image.neurons.end(), more.begin(), more.end());
    };
    const std::uint64_t n = s.nodeCount;
    append(s.states, n * sizeof(Kernel::State));
    append(s.randomStates, n * 8);
    append(s.pendingTimes, n * 8);
    append(s.pendingBounds, n * 8);
    append(s.spikeCounts, n * 8);
    // Only the filled part of the queue is taken. Slots past the count are not part of the
    // session's state, so leftovers there must not make two images differ.
    image.queue = bytesOf(s.currentQueue, *s.currentQueueCount * sizeof(Cuda::ShardArrival));
    // The number of counters is fixed here at five; one added to the device metrics would go
    // uncompared until this is raised.
    image.metrics.assign(s.deviceMetrics, s.deviceMetrics + 5);
    return image;
}

TEST(ResidentSession, StreamingInTwoSegmentsEqualsOneSegment) {
    const SynapseGraph graph = Testing::residentNetwork(64, 4, 10);
    const std::uint64_t m = queueCapacity(graph);
    const ModelTime horizon = 20 * kDMin;
    const std::vector<JorvEvent> inputs =
        Testing::withHandles(Testing::sensoryInputs(64, 80, 0, horizon, 1.2, 11));
    // Splitting after the handles were given keeps each input's handle equal in both runs. An
    // input exactly at the middle belongs to the second segment, whose start is inclusive.
    std::vector<JorvEvent> first;
    std::vector<JorvEvent> second;
    for (const JorvEvent& e : inputs) {
        (e.time < horizon / 2 ? first : second).push_back(e);
    }
    constexpr std::uint64_t kBase = 500;
    ResidentSessionRequest request =
        Testing::wholeHorizon(Testing::stochasticFiring(), horizon, inputs, false);
    // The state has to remain on the device for the second segment to continue from it, and for
    // the images to be taken.
    request.streaming = true;
    request.sequenceBase = kBase;

    for (const ThreadOrder order : kOrders) {
        DeviceEmulator wholeEmulator;
        wholeEmulator.setThreadOrder(order);
        CudaWindowBackend whole(true, wholeEmulator);
        const ResidentSessionResult one = runResidentSession(whole, graph, request);
        ASSERT_TRUE(one.ok);
        ASSERT_GT(one.fires.size(), 20U);

        DeviceEmulator splitEmulator;
        splitEmulator.setThreadOrder(order);
        CudaWindowBackend split(true, splitEmulator);
        ResidentSessionRequest part = request;
        part.stagedInputs = first;
        part.end = horizon / 2;
        const ResidentSessionResult a = runResidentSession(split, graph, part);
        part.stagedInputs = second;
        part.start = horizon / 2;
        part.end = horizon;
        part.continuation = true;
        // The first segment used up 10 windows of m = 192 handles, so the second begins at 500 +
        // 1920 = 2420. That is where the unsplit run is in its window 10, and without it the
        // causes of later fires would differ.
        part.sequenceBase = kBase + 10 * m;
        const ResidentSessionResult b = runResidentSession(split, graph, part);
        ASSERT_TRUE(a.ok && b.ok);

        std::vector<FireRecord> joined = a.fires;
        joined.insert(joined.end(), b.fires.begin(), b.fires.end());
        EXPECT_EQ(joined, one.fires);
        // The metrics run on through a continuation: the second result reports all 20 windows and
        // not just its own 10.
        EXPECT_EQ(b.metrics, one.metrics);
        EXPECT_EQ(b.metrics.windowCount, 20U);
        EXPECT_TRUE(imageOf(split.deviceState()) == imageOf(whole.deviceState()));
        // Deliveries must be waiting at the horizon, or the queues would have compared equal by
        // being empty.
        EXPECT_GT(*split.deviceState().currentQueueCount, 0U);
        EXPECT_EQ(split.deviceState().sessionEnd, horizon);
        // Each segment costs 20 control bytes and, in the next line, a fixed 16 bytes of upload;
        // the bytes for inputs and fires add up as in one run.
        EXPECT_EQ(split.stats().controlDownloadBytes, 40U);
        EXPECT_EQ(split.stats().residentUploadBytes, 32 + 48 * inputs.size());
        EXPECT_EQ(split.stats().compactDownloadBytes, 24 * joined.size());
    }
}

// A refused input is found before the device is touched, so the open session survives it; a fresh
// session that fails on the device has overwritten the old one, which is then closed.
TEST(ResidentSession, AFailedFreshStartClosesTheOldSessionOnlyWhenItTouchedTheDevice) {
    const SynapseGraph graph = Testing::residentNetwork(16, 3, 12);
    const std::vector<JorvEvent> inputs =
        Testing::withHandles(Testing::sensoryInputs(16, 10, 0, kDMin, 1.5, 13));
    ResidentSessionRequest first =
        Testing::wholeHorizon(Testing::deterministicFiring(), 4 * kDMin, inputs, false);
    first.streaming = true;
    first.end = 2 * kDMin;
    ResidentSessionRequest next = first;
    // The second segment runs on the first one's deliveries alone; staging the old inputs again
    // would fail, as they lie before its start.
    next.stagedInputs = {};
    next.start = 2 * kDMin;
    next.end = 4 * kDMin;
    next.continuation = true;
    // Kept in a named vector because the request only refers to it and is used further down.
    const std::vector<JorvEvent> delivery = {Testing::sensoryInput(0, 1, 1.0, EventKind::kSynapticDelivery)};
    ResidentSessionRequest refused = first;
    refused.stagedInputs = delivery;

    // This backend runs both segments undisturbed and gives the fires and the device image to
    // compare with.
    DeviceEmulator referenceEmulator;
    CudaWindowBackend reference(true, referenceEmulator);
    runResidentSession(reference, graph, first);
    const ResidentSessionResult expected = runResidentSession(reference, graph, next);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    runResidentSession(backend, graph, first);
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { runResidentSession(backend, graph, refused); }),
              "resident CUDA initial input must be sensory or perturbation");
    EXPECT_EQ(backend.deviceState().sessionOpen, 1);
    // Equal fires and an equal image show that the refused start changed nothing the continuation
    // depends on.
    EXPECT_EQ(runResidentSession(backend, graph, next).fires, expected.fires);
    EXPECT_TRUE(imageOf(backend.deviceState()) == imageOf(reference.deviceState()));

    // Opens a new session over the same arrays, so that the failing start below has one to
    // overwrite.
    runResidentSession(backend, graph, first);
    // The arena and the fire segment exist from the earlier runs, so a fresh start makes no
    // allocation and its first device call is this upload.
    emulator.failCall(1, DeviceEmulator::emulatedError(7));  // the CSR upload of the fresh start
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { runResidentSession(backend, graph, first); }),
              "CUDA upload resident CSR offsets: emulated error 7");
    EXPECT_EQ(backend.deviceState().sessionOpen, 0);
    // The request continued without trouble above; now the session it would build on is closed,
    // and it is turned away before it can run on partly overwritten arrays.
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { runResidentSession(backend, graph, next); }),
              "resident CUDA session does not match continuation");
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
