// A resident session on the emulated device against the CPU window engine on the same network and
// inputs, in every thread order: final states, random streams, pending candidates, the fires and the
// work counters must agree bit for bit. Handles (and so the causes of fires) differ by design.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/resident_network.hpp"
#include "jorv/cuda/resident_session.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::DeviceEmulator;
using Testing::ThreadOrder;

// The first two tests share one helper: it runs the CPU engine once over the horizon, keeps that
// result as the reference, then gives each thread order a new emulator and backend and compares
// what the session returns. The engine's handles are written into the inputs before the session
// sees them, so the engine has to be filled first. The last test works at times too large for a
// run from 0, so it starts in the final window and takes its reference from two direct kernel
// calls per neuron.
constexpr std::uint64_t kNeurons = 1024;
constexpr ModelTime kHorizon = 40 * Testing::kResidentDMin;

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ here, and a NaN equals
// itself when its bits do.
bool sameBits(const Kernel::State& a, const Kernel::State& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A fire without its cause, since causes are handles and the two sides number deliveries
// differently.
struct TimeAndNeuron {
    ModelTime time;
    NodeId neuron;
    friend bool operator==(const TimeAndNeuron&, const TimeAndNeuron&) = default;
};

std::vector<TimeAndNeuron> timesAndNeurons(const std::vector<FireRecord>& fires) {
    std::vector<TimeAndNeuron> out;
    for (const FireRecord& f : fires) {
        out.push_back({f.time, f.neuron});
    }
    return out;
}

// Blocks of 256 threads covering the neurons or the queue's slots; the queue bookkeeping runs as one
// thread.
void expectResidentGrids(const std::vector<Testing::EmulatedLaunch>& launches, const SynapseGraph& graph) {
    const std::uint64_t n = graph.nodeCount();
    // The queue has a slot for each neuron and for every second synapse: 1024 neurons with 4
    // synapses each give 1024 + 4096 / 2 = 3072 slots, hence 12 blocks, against 4 blocks for the
    // neurons.
    const std::uint64_t m = n + graph.outgoingEdgeIds().size() / 2;
    const auto blocks = [](std::uint64_t items) { return static_cast<std::uint32_t>((items + 255) / 256); };
    for (const Testing::EmulatedLaunch& l : launches) {
        if (l.kernel == "reserveResidentInputs" || l.kernel == "finishResidentQueue") {
            EXPECT_EQ(l.geometry, (Cuda::LaunchGeometry{1, 1})) << l.kernel;
        } else if (l.kernel == "invalidateResidentTail" || l.kernel == "convertResidentEvents") {
            EXPECT_EQ(l.geometry, (Cuda::LaunchGeometry{blocks(m), 256})) << l.kernel;
        } else if (l.kernel != "appendResidentInputs") {
            // Any other kernel name lands here and must cover the neurons, so a new kernel with
            // another grid needs its own branch above. The append launch is left unchecked.
            EXPECT_EQ(l.geometry, (Cuda::LaunchGeometry{blocks(n), 256})) << l.kernel;
        }
    }
}

void expectResidentMatchesEngine(const Kernel::Firing& firing, std::vector<JorvEvent> inputs) {
    const SynapseGraph graph = Testing::residentNetwork(kNeurons, 4, 11);
    // The seed 77 has to equal the masterSeed that wholeHorizon sets, or the random streams would
    // differ from the start.
    WindowEngine engine(graph, std::vector<Kernel::Neuron>(kNeurons),
                        std::vector<Kernel::Firing>(kNeurons, firing), 77, kHorizon);
    for (JorvEvent& e : inputs) {
        e.handle = engine.insert(e);
    }
    CpuWindowBackend cpu;
    engine.advance(cpu, kHorizon);
    const std::vector<FireRecord>& expectedFires = engine.fireLog();
    // Two nearly silent runs would agree without proving much, so the reference must show real
    // activity first.
    ASSERT_GT(expectedFires.size(), 200U) << "the network hardly fired";

    for (const ThreadOrder order : {ThreadOrder::Ascending, ThreadOrder::Descending, ThreadOrder::Shuffled}) {
        SCOPED_TRACE(static_cast<int>(order));
        DeviceEmulator emulator;
        emulator.setThreadOrder(order);
        CudaWindowBackend backend(false, emulator);
        const ResidentSessionResult r =
            runResidentSession(backend, graph, Testing::wholeHorizon(firing, kHorizon, inputs));
        ASSERT_TRUE(r.ok);
        expectResidentGrids(emulator.launches(), graph);
        // The vectors are compared element by element, so the device log must also come out in the
        // engine's order.
        EXPECT_EQ(timesAndNeurons(r.fires), timesAndNeurons(expectedFires));
        EXPECT_EQ(r.spikeCount, expectedFires.size());
        EXPECT_EQ(r.metrics.eventCount, engine.eventCount());
        EXPECT_EQ(r.metrics.processedCount, engine.processedCount());
        EXPECT_EQ(r.metrics.evaluatedCount, engine.evaluatedCount());
        EXPECT_EQ(r.metrics.acceptedCount, engine.acceptedCount());
        ASSERT_EQ(r.states.size(), kNeurons);
        // The assertions in this loop leave the helper at the first differing neuron instead of
        // reporting up to 1024 of them.
        for (NodeId i = 0; i < kNeurons; ++i) {
            ASSERT_TRUE(sameBits(r.states[i], engine.states()[i])) << "state of neuron " << i;
            ASSERT_EQ(r.randomStates[i], engine.spontaneousState(i)) << "stream of " << i;
            ASSERT_EQ(r.pendingTimes[i], engine.candidates()[i].time) << "candidate of " << i;
            ASSERT_EQ(std::memcmp(&r.pendingBounds[i], &engine.candidates()[i].bound, sizeof(double)), 0)
                << "candidate bound of " << i;
        }
    }
}

// The inputs stop after 20 of the 40 windows; from the window after that on, activity can come
// from deliveries alone.
TEST(ResidentParity, DeterministicNeuronsWithStagedInputsMatchTheWindowEngine) {
    expectResidentMatchesEngine(Testing::deterministicFiring(),
                                Testing::sensoryInputs(kNeurons, 600, 0, kHorizon / 2, 1.5, 3));
}

TEST(ResidentParity, StochasticNeuronsMatchTheWindowEngine) {
    expectResidentMatchesEngine(Testing::stochasticFiring(),
                                Testing::sensoryInputs(kNeurons, 300, 0, kHorizon, 0.8, 4));
}

// Near the end of the time range a candidate's wait reaches past INT64_MAX: the shared draw gives none
// on the device as on the CPU, where a sum of the two would have wrapped around.
TEST(ResidentParity, ADrawPastTheLargestTimeLeavesNoCandidate) {
    constexpr ModelTime kDMin = 1'000;
    constexpr ModelTime kMax = std::numeric_limits<ModelTime>::max();
    // The last multiple of d_min that leaves room for one more delay: 9,223,372,036,854,774,000,
    // which is 1,807 below kMax, so adding 1,000 still fits.
    const ModelTime horizon = (kMax - kDMin) / kDMin * kDMin;
    Kernel::Firing firing;
    firing.hazard = 1e-12;  // no candidate from the start
    firing.max_hazard = 0.5;
    const SynapseGraph graph = Testing::residentNetwork(8, 2, 5, kDMin);
    std::vector<JorvEvent> inputs = Testing::sensoryInputs(8, 8, horizon - kDMin, horizon, 100.0, 6);
    // Replaces the random targets so that neuron i gets exactly input i, which the comparison
    // below relies on.
    for (std::uint64_t i = 0; i < inputs.size(); ++i) {
        inputs[i].target = i;
    }
    inputs = Testing::withHandles(inputs);

    const std::vector<Kernel::Neuron> neurons(8);
    for (const ThreadOrder order : {ThreadOrder::Ascending, ThreadOrder::Descending, ThreadOrder::Shuffled}) {
        DeviceEmulator emulator;
        emulator.setThreadOrder(order);
        CudaWindowBackend backend(false, emulator);
        ResidentSessionRequest request = Testing::wholeHorizon(firing, horizon, inputs);
        request.dMin = kDMin;
        // Starting at the last window keeps the run to a single window; from 0 there would be more
        // than 9 * 10^15.
        request.start = horizon - kDMin;
        request.streaming = true;
        runResidentSession(backend, graph, request);
        const CudaDeviceState& s = backend.deviceState();
        for (NodeId i = 0; i < 8; ++i) {
            // The CPU kernel on the same neuron: its input, then the candidate drawn from there.
            std::uint64_t rng = spontaneousSeed(77, i);
            const Kernel::CandidateDraw initial =
                Kernel::drawCandidate(Kernel::State{}, neurons[i], firing, 0, horizon, 0.0, rng);
            ASSERT_FALSE(initial.found);
            // One event is enough: a fire in this window is delivered d_min later, at the horizon
            // or after it, so no delivery can reach a neuron inside the window.
            Kernel::WindowEvent event;
            event.time = inputs[i].time;
            event.value = 100.0;
            const Kernel::WindowResult cpu =
                Kernel::processTargetWindow(Kernel::State{}, rng, neurons[i], firing, &event, 1, horizon,
                                            horizon, PhaseDrive{}, -1, initial.bound);
            // Checks the reference itself: the case is only reached if the CPU draw also ends
            // without a candidate, shown as -1.
            EXPECT_EQ(cpu.next_candidate_time, -1);
            EXPECT_EQ(s.pendingTimes[i], -1) << "neuron " << i;
            EXPECT_EQ(s.randomStates[i], cpu.rng_state) << "neuron " << i;
            EXPECT_TRUE(sameBits(s.states[i], cpu.state)) << "neuron " << i;
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
