// The jorv engine behind IRuntime: advancing up to its horizon, availability controllers sampling and
// switching routes, inputs and their errors, the readouts, and the choice of window backend.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/unavailable_device_runtime.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv_artifact/substrate_fixture.hpp"
#include "jorv_artifact/substrate_runtime.hpp"
#include "jorv_artifact/window_backend_choice.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::definitionOf;
using Core::Testing::kMs;
using Core::Testing::kSource;

// The clock pairs the model time in nanoseconds with the number of advance calls that were
// accepted. A call to the current time raises the count alone, and a refused call changes neither.
TEST(SubstrateRuntime, AdvanceRunsUpToTheHorizonAndCountsEveryCall) {
    // A horizon of 20 ms instead of the default 100 ms of the fixture lets the test reach the end
    // and step one nanosecond past it.
    SubstrateRuntime runtime(definitionOf(kSource, 20 * kMs));
    EXPECT_EQ(runtime.capabilities(), 0x16u);
    EXPECT_EQ(runtime.clock(), (Runtime::RuntimeClock{0, 0}));

    runtime.advance(0);  // the current time: no work, but counted
    EXPECT_EQ(runtime.clock(), (Runtime::RuntimeClock{0, 1}));
    runtime.advance(5 * kMs);
    EXPECT_EQ(runtime.artifact().runtime->currentTime(), 5 * kMs);
    EXPECT_EQ(runtime.clock(), (Runtime::RuntimeClock{5 * kMs, 2}));
    runtime.advance(5 * kMs);
    EXPECT_EQ(runtime.clock(), (Runtime::RuntimeClock{5 * kMs, 3}));

    try {
        runtime.advance(4 * kMs);
        FAIL() << "advanced backwards";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "JORV artifact runtime cannot advance backwards");
    }
    try {
        runtime.advance(20 * kMs + 1);
        FAIL() << "advanced past the horizon";
    } catch (const std::invalid_argument& error) {
        // The message speaks of availability although the fixture declares no controller, so the
        // horizon is checked on this path even when there is nothing to sample.
        EXPECT_STREQ(error.what(), "availability advance lies outside runtime horizon");
    }
    // Still 5 ms and three calls after both refusals, so a caller may catch the error and go on
    // with a valid time.
    EXPECT_EQ(runtime.clock(), (Runtime::RuntimeClock{5 * kMs, 3}));
    // The horizon itself is a legal target; only times after it are refused.
    runtime.advance(20 * kMs);
    EXPECT_EQ(runtime.artifact().runtime->currentTime(), 20 * kMs);
}

// Each case breaks one rule of writeInput and pins the whole message. Both ports take two values,
// port:senses because it has two channels and port:drive because it has two nodes, so the same
// three values are too wide for either, with a different message for each.
TEST(SubstrateRuntime, InputFaultsAreRefusedWithTheirMessages) {
    SubstrateRuntime runtime(definitionOf(kSource));
    const std::vector<float> three{1.0f, 1.0f, 1.0f};
    struct Case {
        const char* what;
        std::string input;
        std::vector<float> values;
        std::int64_t time;
        std::string message;
    };
    const std::vector<Case> cases{
        {"unknown input", "port:nose", {1.0f}, 0, "JORV input binding is unknown"},
        {"channel width", "port:senses", three, 0,
         "JORV input width differs from configured modality channels"},
        {"population width", "port:drive", three, 0, "population input width differs from target width"},
        {"non-finite value",
         "port:drive",
         {1.0f, std::numeric_limits<float>::infinity()},
         0,
         "population input contains an invalid target or value"},
        {"negative time", "port:drive", {1.0f, 1.0f}, -1, "population input has invalid timing or gain"},
    };
    // The cases share one runtime that is never advanced. No refusal can therefore come from a
    // window that has already run, which is the subject of the next two tests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            runtime.writeInput(c.input, c.values, c.time);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Engine and input names as well as the times are part of the message, because the caller needs
// them to find the late write.
TEST(SubstrateRuntime, AnInputInsideAnAdvancedWindowNamesTheEngineTimeAndWindow) {
    SubstrateRuntime runtime(definitionOf(kSource));
    const std::vector<float> values{1.0f, 1.0f};
    runtime.writeInput("port:senses", values, 10 * kMs);
    // The target lies in the middle of the window from 10 to 11 ms.
    runtime.advance(10 * kMs + kMs / 2);
    // The window holding 10.5 ms ran whole, so an input there comes too late.
    try {
        runtime.writeInput("port:senses", values, 10 * kMs + kMs / 2);
        FAIL() << "accepted an input behind the event store";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "JORV engine 'brain' refuses input 'port:senses' at 10500000 ns, inside the window "
                     "[10000000, 11000000) ns the runtime has already advanced through");
    }
    // The end of a window does not belong to it, so 11 ms is the first time that is accepted
    // again.
    runtime.writeInput("port:senses", values, 11 * kMs);
}

// The store is empty once the input at 0 ms is consumed; the input at 3 ms is refused all the same.
TEST(SubstrateRuntime, AnInputBeforeTheAdvancedWindowsIsRefusedWhenTheStoreIsEmpty) {
    // The two ports take different ways in, one through modality channels and the other straight
    // to nodes, and both must refuse late input with the same words.
    for (const char* input : {"port:senses", "port:drive"}) {
        SCOPED_TRACE(input);
        SubstrateRuntime runtime(definitionOf(kSource));
        const std::vector<float> values{1.0f, 1.0f};
        runtime.writeInput(input, values, 0);
        runtime.advance(5 * kMs);
        const std::string prefix = std::string("JORV engine 'brain' refuses input '") + input + "' at ";
        // 3 ms lies two windows behind the current 5 ms. The message names the window that holds
        // the input, 3 to 4 ms, and not the last one that ran.
        EXPECT_EQ(Core::Testing::errorOf<std::invalid_argument>(
                      [&] { runtime.writeInput(input, values, 3 * kMs); }),
                  prefix + "3000000 ns, inside the window [3000000, 4000000) ns the runtime has already "
                           "advanced through");
        runtime.advance(5 * kMs + kMs / 2);
        // 5.7 ms is later than the 5.5 ms just asked for but falls in the same window, 5 to 6 ms.
        // The delay of 1 ms on port:drive does not rescue the write, since the time passed to
        // writeInput is what is judged.
        EXPECT_EQ(Core::Testing::errorOf<std::invalid_argument>(
                      [&] { runtime.writeInput(input, values, 5 * kMs + 7 * kMs / 10); }),
                  prefix + "5700000 ns, inside the window [5000000, 6000000) ns the runtime has already "
                           "advanced through");
        runtime.writeInput(input, values, 6 * kMs);
    }
}

// A gain finite as a double drives a membrane beyond float32; the readout refuses it by name and time.
TEST(SubstrateRuntime, AMembraneBeyondFloat32IsRefusedNamingEnginePortAndTime) {
    // The largest float32 is about 3.4e38, so a gain of 1e39 is finite as a double and infinite
    // once narrowed.
    JorvEngineDefinition definition = definitionOf(kSource);
    definition.inputs["port:drive"].gain = 1e39;
    // The membrane output of the fixture covers nodes 2 and 3. The driven cells are 0 and 1, so
    // they need an output of their own.
    definition.outputs["driven"] = OutputBinding{.nodes = {0, 1}, .readout = OutputReadout::Membrane};
    SubstrateRuntime runtime(std::move(definition));
    // The inputs are negative so that they push the membrane away from the threshold of 0.5
    // instead of across it.
    runtime.writeInput("port:drive", std::vector<float>{-1.0f, -1.0f}, 0);
    runtime.advance(5 * kMs);
    std::vector<float> membrane(2);
    EXPECT_EQ(Core::Testing::errorOf<std::invalid_argument>([&] { runtime.readOutput("driven", membrane); }),
              "JORV engine 'brain' output 'driven' is not finite at model time 5000000 ns");
}

// A sample every nanosecond over a long horizon cannot be kept: refused before the run, by name.
TEST(SubstrateRuntime, ARecorderAskingForMoreThanTheMachineHasIsRefusedBeforeTheRun) {
    const std::string source = std::string(kSource) + "\nrecorder rec { sample_every = 1 ns; }\n";
    // The horizon is 10^12 ns. One sample per nanosecond with both ends included gives the
    // 1000000000001 samples of the message. The constructor alone must throw, as nothing is
    // advanced here.
    const std::string message = Core::Testing::errorOf<std::length_error>(
        [&] { SubstrateRuntime runtime(definitionOf(source, 1000000 * kMs)); });
    // Searching backwards from position 0 tests whether the text starts with this prefix. The
    // amount of memory between the two checked parts is left open.
    EXPECT_EQ(message.rfind("recorder sampling every 1 ns needs ", 0), 0u) << message;
    EXPECT_NE(message.find(" GB for 1000000000001 samples"), std::string::npos) << message;
}

// The output `spikes` gives totals since the start and not the spikes since the last read, so
// repeated reads may rise or stay equal but not fall.
TEST(SubstrateRuntime, SpikeCountsStartAtZeroAndOnlyGrow) {
    SubstrateRuntime runtime(definitionOf(kSource));
    // Filled with -1 so that the zeros expected below must have been written by readOutput.
    std::vector<float> counts(4, -1.0f);
    runtime.readOutput("spikes", counts);
    EXPECT_EQ(counts, (std::vector<float>{0, 0, 0, 0}));

    std::vector<float> previous = counts;
    // Every round writes its inputs at the time the previous round ended and then runs 10 ms.
    // Round 2 writes at 10 ms and advances to 20 ms. Writing after the advance would be refused as
    // input into windows that have already run.
    for (std::int64_t step = 1; step <= 5; ++step) {
        runtime.writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, (step - 1) * 10 * kMs);
        runtime.writeInput("port:drive", std::vector<float>{2.0f, 2.0f}, (step - 1) * 10 * kMs);
        runtime.advance(step * 10 * kMs);
        runtime.readOutput("spikes", counts);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            EXPECT_GE(counts[i], previous[i]);
        }
        previous = counts;
    }
    // The output lists the nodes 0, 1, 4 and 5, so index 0 is a driven cell of `a`, while indices
    // 2 and 3 are the nodes 4 and 5 of `quiet`.
    EXPECT_GT(counts[0], 0.0f);
    EXPECT_EQ(counts[2], 0.0f);  // the quiet neurons never fire
    EXPECT_EQ(counts[3], 0.0f);

    std::vector<float> membrane(2);
    runtime.readOutput("membrane", membrane);
    const auto states = runtime.artifact().runtime->neuronStates();
    // The first entry of this output is node 2. The state holds a wider number, so it is narrowed
    // in the same way before the exact comparison.
    EXPECT_EQ(membrane[0], static_cast<float>(states[2].membrane));

    std::vector<float> wrong(3);
    // The buffer must match the output in width, and three places for two nodes are refused. An
    // unknown output name raises a different type, out_of_range.
    EXPECT_THROW(runtime.readOutput("membrane", wrong), std::invalid_argument);
    EXPECT_THROW(runtime.readOutput("nothing", membrane), std::out_of_range);
}

// Readouts keep running counts; a restored engine rebuilds them from its fire log. Read before the
// snapshot, after it and at the end, a restored run's counts must be the unbroken run's; an engine that
// had counted further of its own run reads the snapshot's counts once restored.
TEST(SubstrateRuntime, SpikeCountsAfterARestoreEqualThoseOfAnUnbrokenRun) {
    // Input times are computed from t and not from the runtime, so a restored run that starts at
    // step 4 gets exactly the inputs the unbroken run got from 40 ms on.
    const auto step = [](SubstrateRuntime& runtime, std::int64_t from, std::int64_t to) {
        for (std::int64_t t = from; t < to; ++t) {
            runtime.writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, t * 10 * kMs);
            runtime.writeInput("port:drive", std::vector<float>{2.0f, 2.0f}, t * 10 * kMs);
            runtime.advance((t + 1) * 10 * kMs);
        }
    };
    // Reading is not neutral here, because it brings the running counts up to date. The places
    // where the test calls it are part of what is tested.
    const auto counts = [](SubstrateRuntime& runtime) {
        std::vector<float> read(4);
        runtime.readOutput("spikes", read);
        return read;
    };
    SubstrateRuntime unbroken(definitionOf(kSource));
    // Steps 0 to 3 end at 40 ms, where the counts are read and the snapshot is taken.
    step(unbroken, 0, 4);
    const std::vector<float> atSnapshot = counts(unbroken);
    const auto snapshot = unbroken.snapshot();
    step(unbroken, 4, 9);
    const std::vector<float> atEnd = counts(unbroken);
    // Cell 0 must have fired between 40 and 90 ms. Otherwise a restored run whose counts stood
    // still could pass the comparisons below.
    ASSERT_GT(atEnd[0], atSnapshot[0]);

    // Built from the same definition but never run, so its counts can come only from the snapshot.
    SubstrateRuntime fresh(definitionOf(kSource));
    fresh.restore(snapshot);
    EXPECT_EQ(counts(fresh), atSnapshot);
    step(fresh, 4, 9);
    EXPECT_EQ(counts(fresh), atEnd);

    SubstrateRuntime counted(definitionOf(kSource));
    step(counted, 0, 7);
    // This read moves the running counts to 70 ms, past the snapshot, and shows that they differ
    // from it. Without it the restore below would not meet counts that are too far ahead.
    EXPECT_NE(counts(counted), atSnapshot);
    counted.restore(snapshot);
    EXPECT_EQ(counts(counted), atSnapshot);
}

// The fixture has six nodes, 0 to 5, so node 6 is the first one outside.
TEST(SubstrateRuntime, ReadoutsRefuseNodesOutsideTheGraph) {
    SubstrateRuntime runtime(definitionOf(kSource));
    JorvArtifactRuntime& artifact = runtime.artifact();
    const std::vector<std::uint64_t> nodes{0, 6};
    std::vector<float> out(2, -1.0f);
    std::vector<std::uint64_t> counts(2);
    // The list also holds the bad node 6, yet the error is that of the short buffer: the width is
    // checked before any node is looked up.
    EXPECT_THROW(artifact.readCompactMembrane(nodes, std::span(out).first(1)), std::invalid_argument);
    EXPECT_THROW(artifact.readCompactMembrane(nodes, out), std::out_of_range);
    EXPECT_EQ(out[0], 0.0f);  // written before the faulty node
    EXPECT_THROW(artifact.collectSpikes(nodes), std::out_of_range);
    EXPECT_THROW(artifact.readSpikeCounts(nodes, std::span(counts).first(1)), std::invalid_argument);
    EXPECT_THROW(artifact.readSpikeCounts(nodes, counts), std::out_of_range);
}

// A controller over the route of the a -> b family, measuring the clearance of `a`.
AvailabilityController controllerOver(std::vector<std::uint64_t> nodes) {
    // Between 0.1 and 0.2 a measurement neither opens nor closes, which keeps a value near one
    // threshold from switching back and forth. A dwell equal to the sampling period means two
    // samples in a row are needed. Starting closed here does not touch the graph, so a test that
    // needs the route silent must set the gain of its group itself.
    AvailabilityController controller;
    controller.name = "gate";
    controller.route = "ab";
    controller.nodes = std::move(nodes);
    controller.openAbove = 0.2;
    controller.closeBelow = 0.1;
    controller.openGain = 1.0;
    controller.closedGain = 0.0;
    controller.dwell = 5 * kMs;
    controller.sampleEvery = 5 * kMs;
    controller.recovery = 20 * kMs;
    controller.open = false;
    return controller;
}

// With a period of 5 ms the advance to 12 ms samples at 5 and 10 ms. Going on to 14 ms adds none,
// and 15 ms is sampled because the target itself is included. lastSample holds the sampling times
// and not the targets of the calls.
TEST(SubstrateRuntime, ControllersAreSampledOnTheirPeriodAndRunTheRuntimeToEachSample) {
    SubstrateRuntime runtime(definitionOf(kSource));
    JorvArtifactRuntime& artifact = runtime.artifact();
    artifact.availability.push_back(controllerOver({4, 5}));  // quiet neurons: never above
    // The controller is added by hand, so the group for its route `ab` has to be added too, under
    // the name "route:ab". Edges 0 and 1 are the one-to-one pairs from a to b.
    artifact.runtime->engine().graph().addEdgeGroup("route:ab", {0, 1});
    runtime.advance(12 * kMs);
    EXPECT_EQ(artifact.availability[0].lastSample, 10 * kMs);
    EXPECT_FALSE(artifact.availability[0].open);
    EXPECT_TRUE(artifact.availability[0].transitions.empty());
    runtime.advance(14 * kMs);
    EXPECT_EQ(artifact.availability[0].lastSample, 10 * kMs);
    runtime.advance(15 * kMs);
    EXPECT_EQ(artifact.availability[0].lastSample, 15 * kMs);
}

// observe returns true only for a sample that switches the route. Here the sample at 15 ms starts
// a streak and the one at 20 ms completes the 5 ms dwell.
TEST(AvailabilityController, OpensAfterTheDwellAndReopensOnlyAfterRecovery) {
    AvailabilityController controller = controllerOver({0});
    // Equal to the threshold is not above it: the streak starts again.
    EXPECT_FALSE(controller.observe(5 * kMs, 0.3));
    EXPECT_FALSE(controller.observe(10 * kMs, 0.2));
    // The streak begun at 5 ms is gone. Had it survived, the sample at 15 ms would already have
    // opened the route.
    EXPECT_FALSE(controller.pendingSince.has_value());
    EXPECT_FALSE(controller.observe(15 * kMs, 0.3));
    EXPECT_TRUE(controller.observe(20 * kMs, 0.3));  // second consecutive sample above
    EXPECT_TRUE(controller.open);
    EXPECT_EQ(controller.transitions, (std::vector<AvailabilityTransition>{{20 * kMs, 0.3, true}}));

    // Closing needs no recovery.
    EXPECT_FALSE(controller.observe(25 * kMs, 0.05));
    // Closing follows the same dwell: below 0.1 at 25 ms and still below at 30 ms, only 10 ms
    // after the opening.
    EXPECT_TRUE(controller.observe(30 * kMs, 0.05));
    EXPECT_FALSE(controller.open);

    // Reopening waits until 30 ms + recovery, however long the measurement stays high.
    for (std::int64_t t = 35 * kMs; t < 50 * kMs; t += 5 * kMs) {
        // The samples at 35, 40 and 45 ms are far above the threshold and the dwell is met by the
        // second of them, so recovery alone holds the route closed.
        EXPECT_FALSE(controller.observe(t, 5.0)) << t;
    }
    // 30 ms plus 20 ms of recovery is 50 ms, and the limit itself already counts as recovered. The
    // list then holds opening, closing and reopening.
    EXPECT_TRUE(controller.observe(50 * kMs, 5.0));
    EXPECT_EQ(controller.transitions.size(), 3u);
    EXPECT_EQ(controller.lastSwitch, 50 * kMs);
}

// A refused sample must leave the controller as it was, or one bad measurement would shift the
// times of all later ones.
TEST(AvailabilityController, RefusesBadSamplesAndAnOverflowingSampleTime) {
    AvailabilityController controller = controllerOver({0});
    controller.observe(10 * kMs, 0.0);
    const std::vector<std::pair<double, std::int64_t>> refused{
        {std::numeric_limits<double>::quiet_NaN(), 20 * kMs},
        {std::numeric_limits<double>::infinity(), 20 * kMs},
        {-0.5, 20 * kMs},
    };
    // 20 ms is a valid next time, so only the measurement can be at fault in these cases.
    for (const auto& [x, t] : refused) {
        try {
            controller.observe(t, x);
            FAIL() << x;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "availability measurement must be finite and non-negative");
        }
    }
    try {
        controller.observe(5 * kMs, 0.0);
        FAIL() << "moved backwards";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "availability sample time moved backwards");
    }
    // The three refused samples at 20 ms did not move the time forward, and the one at 5 ms did
    // not move it back.
    EXPECT_EQ(controller.lastSample, 10 * kMs);

    // Adding the 5 ms period to this time would exceed the signed 64-bit range, which is undefined
    // behaviour in C++, so nextSample has to throw instead of adding.
    controller.lastSample = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_THROW((void)controller.nextSample(), std::invalid_argument);
}

// Closes the loop from end to end: input makes the cells of `a` fire, their clearance is sampled,
// the controller opens the route, and only then can `b` be reached.
TEST(SubstrateRuntime, AClosedRouteAtGainZeroDeliversNothingUntilItOpens) {
    SubstrateRuntime runtime(definitionOf(kSource));
    JorvArtifactRuntime& artifact = runtime.artifact();
    artifact.runtime->engine().graph().addEdgeGroup("route:ab", {0, 1});
    // The controller is inserted already closed and does not set the gain by itself, so the group
    // must be put to 0 here to match it.
    artifact.runtime->setEdgeGroupGain(0, "route:ab", 0.0);
    AvailabilityController controller = controllerOver({0, 1});
    controller.recovery = 0;
    // The vector keeps a copy, so the checks below read artifact.availability[0] and not the local
    // variable.
    artifact.availability.push_back(controller);

    std::vector<float> counts(4);
    runtime.writeInput("port:drive", std::vector<float>{0.0f, 0.0f}, 0);
    for (std::int64_t t = 0; t < 40 * kMs; t += 2 * kMs) {
        runtime.writeInput("port:senses", std::vector<float>{3.0f, 0.0f}, t);
    }
    // By 9 ms only the sample at 5 ms has been taken. The dwell needs a second one at 10 ms, so
    // the route cannot be open yet whatever the measurement was.
    runtime.advance(9 * kMs);
    ASSERT_FALSE(artifact.availability[0].open);
    EXPECT_EQ(artifact.runtime->engine().graph().findEdgeGroup("route:ab").gain, 0.0);
    runtime.advance(40 * kMs);
    ASSERT_TRUE(artifact.availability[0].open) << "the driven neurons' clearance should open the route";
    EXPECT_EQ(artifact.runtime->engine().graph().findEdgeGroup("route:ab").gain, 1.0);
    // The controller began closed, so its first transition is the opening.
    const std::int64_t opened = artifact.availability[0].transitions.at(0).time;
    for (const Jorv::FireRecord& fire : artifact.runtime->fireLog()) {
        // Nodes are numbered in the order of declaration: a is 0 and 1, b is 2 and 3, quiet is 4
        // and 5.
        if (fire.neuron == 2 || fire.neuron == 3) {
            EXPECT_GT(fire.time, opened) << "b fired while its route was closed";
        }
    }
}

// The second argument is the CPU fallback. It matters only when no device is present and CUDA was
// asked for by name: Auto and AutoCompact give way to another backend without it, while Cuda and
// CudaCompact throw.
TEST(WindowBackendChoice, FollowsTheSelectionAndTheDevice) {
    Jorv::Cuda::UnavailableDeviceRuntime none;
    // Takes the part of a real device, so the choice of CUDA can be tested on a machine that has
    // none.
    Testing::DeviceEmulator device;
    const auto isCuda = [](const std::unique_ptr<Jorv::IWindowBackend>& backend) {
        return dynamic_cast<Jorv::CudaWindowBackend*>(backend.get()) != nullptr;
    };
    for (const BackendSelection selection : {BackendSelection::Auto, BackendSelection::Cuda,
                                             BackendSelection::AutoCompact, BackendSelection::CudaCompact}) {
        SCOPED_TRACE(static_cast<int>(selection));
        EXPECT_TRUE(isCuda(makeWindowBackend(selection, false, device)));
        EXPECT_FALSE(isCuda(makeWindowBackend(selection, true, none)));
    }
    // A request for the CPU is honoured even though a device is present.
    EXPECT_FALSE(isCuda(makeWindowBackend(BackendSelection::Cpu, false, device)));
    EXPECT_FALSE(isCuda(makeWindowBackend(BackendSelection::Auto, false, none)));
    EXPECT_FALSE(isCuda(makeWindowBackend(BackendSelection::AutoCompact, false, none)));
    for (const BackendSelection selection : {BackendSelection::Cuda, BackendSelection::CudaCompact}) {
        try {
            (void)makeWindowBackend(selection, false, none);
            FAIL() << "CUDA without device and fallback";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(
                error.what(),
                "JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is false");
        }
    }
}

// The choice of backend is made in the constructor, so a bad request fails before any input is
// written or any window run.
TEST(SubstrateRuntime, ACudaRequestWithoutDeviceOrFallbackFailsAtConstruction) {
    Jorv::Cuda::UnavailableDeviceRuntime none;
    JorvEngineDefinition definition = definitionOf(kSource);
    definition.backend = BackendSelection::Cuda;
    definition.cpuFallback = false;
    EXPECT_THROW(SubstrateRuntime(definition, none), std::runtime_error);
    definition.backend = BackendSelection::Cpu;
    // The same definition with the fallback still off is accepted once the CPU is chosen, because
    // nothing has to be replaced.
    SubstrateRuntime cpu(definition, none);
    EXPECT_NE(dynamic_cast<Jorv::CpuWindowBackend*>(cpu.artifact().backend.get()), nullptr);
    // Without a device argument the runtime looks at the machine itself, so this part runs only
    // where no CUDA device is found.
    if (!Jorv::hasCudaDevice()) {
        definition.backend = BackendSelection::Cuda;
        try {
            SubstrateRuntime refused(definition);
            FAIL() << "built on a machine without a device";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(
                error.what(),
                "JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is false");
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
