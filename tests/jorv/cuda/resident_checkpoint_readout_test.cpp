// Device checkpoints, materialization checks and the compact readouts of the CUDA backend's resident
// session, through the host emulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/resident_engine.hpp"
#include "jorv/cuda/resident_network.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::DeviceEmulator;
using Testing::kResidentNeurons;
using Testing::residentEngine;

constexpr ModelTime kDMin = Testing::kResidentDMin;
// A compact backend that advances to this end keeps its fires on the device; one that stops
// earlier streams them into drained segments.
constexpr ModelTime kHorizon = 30 * kDMin;

// Besides the spread-out inputs, neurons 3 and 5 get one in the middle of every third window, at
// 0.5, 3.5, 6.5 and so on in units of kDMin, ten each for 30 windows. The readout tests watch
// these two and need them to fire.
std::vector<JorvEvent> inputs(ModelTime to = kHorizon) {
    std::vector<JorvEvent> in = Testing::sensoryInputs(kResidentNeurons, 900, 0, to, 1.5, 3);
    for (const NodeId watched : {3, 5}) {
        for (ModelTime t = kDMin / 2; t < to; t += 3 * kDMin) {
            in.push_back(Testing::sensoryInput(t, watched, 1.5));
        }
    }
    return in;
}

std::unique_ptr<WindowEngine> engineWith(std::span<const JorvEvent> in) {
    return residentEngine(Testing::residentTestGraph(), Testing::deterministicFiring(), kHorizon, in);
}

// Keeps the order of the log and lists a fire once even if its neuron occurs twice in nodes, which
// is what the device readout is held to.
std::vector<FireRecord> firesOf(const std::vector<FireRecord>& log, std::vector<NodeId> nodes) {
    std::vector<FireRecord> out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const FireRecord& f) {
        return std::find(nodes.begin(), nodes.end(), f.neuron) != nodes.end();
    });
    return out;
}

// Covers the three moments without a device session: before a run, after a canonical run, which
// hands its state back to the engine, and after materialization. In between, a compact run must
// yield a checkpoint, or the null results would prove nothing.
TEST(ResidentCheckpoint, IsEmptyWhileTheHostHoldsTheState) {
    DeviceEmulator emulator;
    CudaWindowBackend canonical(false, emulator);
    EXPECT_EQ(canonical.checkpoint(), nullptr);
    auto engine = engineWith(inputs());
    engine->advance(canonical, kHorizon);
    ASSERT_GT(engine->windowCount(), 0U);
    EXPECT_EQ(canonical.checkpoint(), nullptr);

    CudaWindowBackend compact(true, emulator);
    auto streamed = engineWith(inputs());
    streamed->advance(compact, 4 * kDMin);
    ASSERT_NE(compact.checkpoint(), nullptr);
    ASSERT_TRUE(compact.materializeResident(*streamed));
    EXPECT_EQ(compact.checkpoint(), nullptr);
}

TEST(ResidentCheckpoint, RestoringRerunsTheSessionFromTheCheckpoint) {
    // Inputs only before the checkpoint: those after it would be drained from the store by the first
    // run and missing from the rerun.
    const std::vector<JorvEvent> in = inputs(10 * kDMin);
    auto reference = engineWith(in);
    CpuWindowBackend cpu;
    reference->advance(cpu, 20 * kDMin);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = engineWith(in);
    engine->advance(backend, 10 * kDMin);
    // Counters and statistics are copied here, next to the checkpoint, since the run to window 20
    // moves both on.
    const WindowCounters at10 = engine->counters();
    const BackendStats stats10 = backend.stats();
    const std::unique_ptr<WindowBackendCheckpoint> saved = backend.checkpoint();
    ASSERT_NE(saved, nullptr);
    engine->advance(backend, 20 * kDMin);
    ASSERT_EQ(engine->windowCount(), 20U);

    // One neuron more makes this graph differ from that of the checkpoint. The restore answers
    // false and must leave the engine untouched at window 0.
    auto other = residentEngine(Testing::residentTestGraph(kResidentNeurons + 1),
                                Testing::deterministicFiring(), kHorizon);
    EXPECT_FALSE(backend.restoreCheckpoint(*saved, *other));
    EXPECT_EQ(other->windowCount(), 0U);

    // The checkpoint is applied over a session that has gone on to window 20: the device state
    // goes back to window 10, and with it the engine's counters and the backend's statistics.
    ASSERT_TRUE(backend.restoreCheckpoint(*saved, *engine));
    EXPECT_EQ(engine->counters(), at10);
    EXPECT_EQ(backend.stats(), stats10);
    // The emulator's launch list is outside the checkpoint and keeps growing, so it can show that
    // windows 10 to 19 were executed anew and not answered from the earlier run.
    const std::size_t launches = emulator.launches().size();
    engine->advance(backend, 20 * kDMin);
    EXPECT_GT(emulator.launches().size(), launches) << "the windows from 10 ms ran again";
    EXPECT_EQ(engine->windowCount(), 20U);
    ASSERT_TRUE(backend.materializeResident(*engine));
    Testing::expectSameRun(*engine, *reference);
    Testing::expectSameWork(*engine, *reference);

    // A checkpoint may be restored again, also after materialization.
    ASSERT_TRUE(backend.restoreCheckpoint(*saved, *engine));
    EXPECT_EQ(engine->counters(), at10);
}

// A compact run to the horizon leaves its fires in device memory, so the checkpoint has to own a
// copy of them. The test blanks the device's fires after saving and lets the comparison with the
// CPU run tell whether they came back.
TEST(ResidentCheckpoint, KeepsTheRetainedFiresOfACompactRun) {
    auto reference = engineWith(inputs());
    CpuWindowBackend cpu;
    reference->advance(cpu, kHorizon);

    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = engineWith(inputs());
    engine->advance(backend, kHorizon);
    const std::unique_ptr<WindowBackendCheckpoint> saved = backend.checkpoint();
    ASSERT_NE(saved, nullptr);
    // Lose the device's fires (the emulator's device memory is host memory): the restore brings them back.
    CudaDeviceState& s = backend.deviceState();
    ASSERT_GT(s.retainedFireCount, 0U);
    std::fill_n(s.fireSegment, s.retainedFireCount, Cuda::DeviceFire{});

    ASSERT_TRUE(backend.restoreCheckpoint(*saved, *engine));
    ASSERT_TRUE(backend.materializeResident(*engine));
    Testing::expectSameRun(*engine, *reference);
}

TEST(ResidentReadouts, AnswerFalseWhileTheHostHoldsTheState) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    const std::vector<std::uint64_t> nodes = {3, 5};
    std::vector<float> membrane(2, 7.0F);
    std::vector<std::uint64_t> counts(2, 7);
    std::vector<FireRecord> fires(1);
    // fires enters the first round with one element, so its emptiness shows that a refused fire
    // readout clears its output and leaves no older fires behind.
    const auto allFalse = [&] {
        EXPECT_FALSE(backend.readCompactMembrane(nodes, membrane));
        EXPECT_FALSE(backend.readCompactSpikeCounts(nodes, counts));
        EXPECT_FALSE(backend.readCompactObserverFires(nodes, fires));
        EXPECT_TRUE(fires.empty());
    };
    allFalse();
    auto engine = engineWith(inputs());
    engine->advance(backend, 6 * kDMin);
    EXPECT_TRUE(backend.readCompactMembrane(nodes, membrane));
    // Closes the session. The refused calls after it must not write to membrane, which still holds
    // the values read from the device before and is compared with the materialized state at the
    // end.
    ASSERT_TRUE(backend.materializeResident(*engine));
    allFalse();
    EXPECT_EQ(membrane[0], static_cast<float>(engine->states()[3].membrane));
}

TEST(ResidentReadouts, ReadTheListedNeuronsFromTheDevice) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        DeviceEmulator emulator;
        CudaWindowBackend backend(true, emulator);
        auto engine = engineWith(inputs());
        // Streaming leaves the fires in drained segments, a compact run on the device.
        engine->advance(backend, streaming ? 20 * kDMin : kHorizon);

        // Neuron 5 is listed twice and the ids are out of order: membrane and counts answer by
        // position, so entries 0 and 1 agree, whereas the fire list holds each fire once, in log
        // order.
        const std::vector<std::uint64_t> nodes = {5, 5, 3};
        std::vector<FireRecord> fires;
        ASSERT_TRUE(backend.readCompactObserverFires(nodes, fires));
        std::vector<float> membrane(3);
        std::vector<std::uint64_t> counts(3);
        ASSERT_TRUE(backend.readCompactMembrane(nodes, membrane));
        ASSERT_TRUE(backend.readCompactSpikeCounts(nodes, counts));
        std::vector<FireRecord> none(1);
        EXPECT_TRUE(backend.readCompactObserverFires({}, none));
        EXPECT_TRUE(none.empty());

        ASSERT_TRUE(backend.materializeResident(*engine));
        // Taken after materialization, because until then the engine's own log lacks the fires of
        // a compact backend's run.
        const std::vector<FireRecord> expected = firesOf(engine->fireLog(), {3, 5});
        ASSERT_GT(expected.size(), 2U);
        EXPECT_EQ(fires, expected);
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            EXPECT_EQ(membrane[k], static_cast<float>(engine->states()[nodes[k]].membrane));
            EXPECT_EQ(counts[k], firesOf(engine->fireLog(), {nodes[k]}).size());
        }
    }
}

// Two kinds of refusal: a span whose length does not match the node list answers false, a node id
// beyond the graph throws.
TEST(ResidentReadouts, RefuseNodesOutsideTheGraphAndMismatchedSpans) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = engineWith(inputs());
    engine->advance(backend, 4 * kDMin);
    const std::vector<std::uint64_t> three = {0, 1, 2};
    std::vector<float> two(2);
    std::vector<std::uint64_t> counts(2);
    EXPECT_FALSE(backend.readCompactMembrane(three, two));
    EXPECT_FALSE(backend.readCompactSpikeCounts(three, counts));

    // 1024 is the first id past the graph, whose neurons are 0 to 1023. Node 1 is valid, so one
    // bad id is enough to refuse the list, and two entries match the spans so that the length
    // check does not answer first.
    const std::vector<std::uint64_t> outside = {1, kResidentNeurons};
    std::vector<FireRecord> fires;
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.readCompactMembrane(outside, two); }),
              "resident CUDA readout node is outside the graph");
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.readCompactSpikeCounts(outside, counts); }),
              "resident CUDA spike-count node is outside the graph");
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.readCompactObserverFires(outside, fires); }),
              "resident CUDA observer node is outside the graph");
}

// A fire count the device could never have written stands for a corrupted session.
TEST(ResidentReadouts, ACorruptFireCountIsRefusedEverywhere) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    auto engine = engineWith(inputs());
    engine->advance(backend, kHorizon);
    CudaDeviceState& s = backend.deviceState();
    const std::uint64_t good = *s.fireCount;
    *s.fireCount = s.fireSegmentCapacity + 1;  // the emulator's device memory is host memory
    std::vector<FireRecord> fires;
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.checkpoint(); }),
              "resident CUDA checkpoint fire count exceeds its buffer");
    EXPECT_EQ(Testing::errorOf<WindowEngineError>(
                  [&] { backend.readCompactObserverFires(std::vector<std::uint64_t>{3}, fires); }),
              "resident CUDA fire log capacity exceeded");
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.materializeResident(*engine); }),
              "resident CUDA materialization capacity exceeded");
    *s.fireCount = good;

    auto larger = residentEngine(Testing::residentTestGraph(kResidentNeurons + 1),
                                 Testing::deterministicFiring(), kHorizon);
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { backend.materializeResident(*larger); }),
              "resident CUDA materialization graph mismatch");
    // Succeeds because the refused calls left the session open and its data as it was.
    EXPECT_TRUE(backend.materializeResident(*engine));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv

namespace Trelvik::Core::Jorv {
namespace {

// The step whose failure `message` reports: "CUDA <step>: emulated error 7" gives <step>.
std::string stepOf(const std::string& message) {
    // Cuts the fixed text off both ends: "CUDA copy resident CUDA checkpoint: emulated error 7"
    // has 52 characters, and taking off 5 and 18 leaves the 29 of the step. The size test comes
    // first because the unsigned subtraction would wrap on a shorter message. A message refused
    // here is returned marked, so it shows up in the list comparison.
    const std::string prefix = "CUDA ";
    const std::string suffix = ": emulated error 7";
    if (message.rfind(prefix, 0) != 0 || message.size() < prefix.size() + suffix.size()) {
        return "<unexpected: " + message + ">";
    }
    return message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
}

// Failing the k-th device call of `operation` (after a compact run) names its k-th step; a failure
// leaves the engine as it was.
std::vector<std::string> stepsOf(const std::function<void(CudaWindowBackend&, WindowEngine&)>& operation) {
    std::vector<std::string> steps;
    // Everything is built anew for each k, so that the calls are counted from the same state and
    // no earlier failure has an effect. An operation with five device calls fails for k = 1 to 5
    // and ends the loop at k = 6; the limit of 50 stops one that keeps failing.
    for (std::uint64_t k = 1; k < 50; ++k) {
        DeviceEmulator emulator;
        CudaWindowBackend backend(true, emulator);
        auto engine = engineWith(inputs());
        engine->advance(backend, kHorizon);
        const Blob before = engine->saveCheckpoint();
        emulator.failCall(k, DeviceEmulator::emulatedError(7));
        const std::string message = Testing::errorOf<WindowEngineError>([&] { operation(backend, *engine); });
        if (message == "<no error>") {
            break;
        }
        steps.push_back(stepOf(message));
        EXPECT_EQ(engine->saveCheckpoint(), before) << steps.back();
    }
    return steps;
}

TEST(ResidentCheckpoint, RunsItsDeviceStepsInThisOrder) {
    EXPECT_EQ(
        stepsOf([](CudaWindowBackend& b, WindowEngine&) { b.checkpoint(); }),
        (std::vector<std::string>{"allocate resident CUDA checkpoint", "copy resident CUDA checkpoint",
                                  "read resident checkpoint fire count", "allocate resident checkpoint fires",
                                  "copy resident checkpoint fires"}));
    // Two readouts in one operation: a failure in the first keeps the second from running. Each k
    // starts with a backend that has answered no readout yet, so the buffer allocations are part
    // of the list.
    EXPECT_EQ(
        stepsOf([](CudaWindowBackend& b, WindowEngine&) {
            const std::vector<std::uint64_t> nodes = {3, 5};
            std::vector<float> membrane(2);
            std::vector<FireRecord> fires;
            b.readCompactMembrane(nodes, membrane);
            b.readCompactObserverFires(nodes, fires);
        }),
        (std::vector<std::string>{"alloc readout nodes", "alloc readout values", "alloc readout counts",
                                  "upload compact readout nodes", "launch compact resident readout",
                                  "download compact resident readout", "download compact resident fire count",
                                  "alloc compact observer count", "alloc compact observer fires",
                                  "upload compact observer nodes", "clear compact observer count",
                                  "launch compact resident observer", "download compact observer count",
                                  "sort compact observer fires", "download compact observer fires"}));
    // stepsOf also checks that a failure at each of these nine steps leaves the engine unchanged,
    // so the engine may take over downloaded data only once the last download has succeeded.
    EXPECT_EQ(stepsOf([](CudaWindowBackend& b, WindowEngine& e) { b.materializeResident(e); }),
              (std::vector<std::string>{
                  "materialize resident fire count", "materialize resident queue count",
                  "materialize resident metrics", "materialize resident states", "materialize resident RNG",
                  "materialize resident pending times", "materialize resident pending bounds",
                  "materialize resident fire log", "materialize resident future queue"}));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
