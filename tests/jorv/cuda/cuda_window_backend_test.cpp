// The CUDA backend's generic path through the host emulator: device probing, launch geometry, buffer
// growth, every step's error report and the state left behind, and release at destruction.

#include "jorv/cuda/cuda_window_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/cuda/emulator/device_emulator.hpp"
#include "jorv/cuda/random_window.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::DeviceEmulator;
using Testing::RandomWindow;

RandomWindow windowOf(std::size_t works, std::size_t events, std::uint64_t seed = 5) {
    std::mt19937_64 random(seed);
    RandomWindow window = Testing::randomWindow(random, works);
    window.events.resize(events);  // the works keep only the events that remain
    for (Jorv::WindowWork& w : window.works) {
        w.first_event = std::min<std::uint32_t>(w.first_event, static_cast<std::uint32_t>(events));
        w.event_count =
            std::min<std::uint32_t>(w.event_count, static_cast<std::uint32_t>(events) - w.first_event);
    }
    return window;
}

void expectCpuResults(IWindowBackend& backend, const RandomWindow& window) {
    CpuWindowBackend cpu;
    const std::vector<Kernel::WindowResult> expected = Testing::resultsOf(cpu, window);
    const std::vector<Kernel::WindowResult> actual = Testing::resultsOf(backend, window);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Testing::firstDifference(actual[i], expected[i]), "") << "work " << i;
    }
}

TEST(CudaWindowBackend, ConstructsOnlyWithAUsableDevice) {
    const struct {
        const char* machine;
        int devices;
        int major;
        bool countFails;
        bool capabilityFails;
        bool usable;
    } cases[] = {
        {"one sm_120 device", 1, 12, false, false, true},
        {"a newer device", 2, 13, false, false, true},
        {"no device", 0, 12, false, false, false},
        {"the count query fails", 1, 12, true, false, false},
        {"an older device", 1, 8, false, false, false},
        {"the capability query fails", 1, 12, false, true, false},
    };
    for (const auto& c : cases) {
        DeviceEmulator emulator(c.devices, c.major, 0);
        const auto probe = [&] {
            if (c.countFails || c.capabilityFails) {
                emulator.failCall(c.countFails ? 1 : 2, DeviceEmulator::emulatedError(1));
            }
        };
        probe();
        EXPECT_EQ(hasCudaDevice(emulator), c.usable) << c.machine;
        EXPECT_EQ(emulator.pendingError(), 0) << c.machine;  // a failed probe leaves no error behind
        probe();
        const std::string error =
            Testing::errorOf<WindowEngineError>([&] { CudaWindowBackend backend(true, emulator); });
        EXPECT_EQ(error, c.usable ? "<no error>" : kNoUsableCudaDevice) << c.machine;
        EXPECT_EQ(emulator.liveAllocations(), 0U) << c.machine;
    }
    DeviceEmulator none(0);
    EXPECT_THROW(CudaWindowBackend(false, none), std::logic_error);
}

TEST(CudaWindowBackend, IsTheCudaBackendWithNothingResidentYet) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(true, emulator);
    IWindowBackend& b = backend;
    EXPECT_EQ(std::string(b.name()), "cuda");
    EXPECT_EQ(b.stats(), BackendStats{});
    EXPECT_EQ(b.checkpoint(), nullptr);
    // Too small to run resident.
    const Synapse one{.source = 0, .target = 1, .weight = 0.5F, .delay = 1'000};
    WindowEngine noEngine(SynapseGraph(2, {one}), std::vector<Kernel::Neuron>(2), std::vector<Kernel::Firing>(2), 1,
                          10'000);
    EXPECT_FALSE(b.advanceResident(noEngine, 100));
    EXPECT_FALSE(b.advanceResidentStreaming(noEngine, 100));
    EXPECT_FALSE(b.materializeResident(noEngine));
    EXPECT_FALSE(b.restoreCheckpoint(WindowBackendCheckpoint{}, noEngine));
    const std::vector<std::uint64_t> nodes = {0, 1};
    std::vector<float> membrane(2, 7.0F);
    std::vector<std::uint64_t> counts(2, 7);
    EXPECT_FALSE(b.readCompactMembrane(nodes, membrane));
    EXPECT_FALSE(b.readCompactSpikeCounts(nodes, counts));
    EXPECT_EQ(membrane[1], 7.0F);
    EXPECT_EQ(counts[0], 7U);
    EXPECT_EQ(emulator.liveAllocations(), 0U);
}

TEST(CudaWindowBackend, LaunchesBlocksOf128Threads) {
    const struct {
        std::size_t works;
        std::uint32_t blocks;
    } cases[] = {{1, 1}, {128, 1}, {129, 2}, {256, 2}, {257, 3}};
    for (const auto& c : cases) {
        DeviceEmulator emulator;
        CudaWindowBackend backend(false, emulator);
        expectCpuResults(backend, windowOf(c.works, 20));
        ASSERT_EQ(emulator.launches().size(), 1U);
        EXPECT_EQ(emulator.launches()[0].geometry, (Cuda::LaunchGeometry{c.blocks, 128})) << c.works;
        EXPECT_EQ(emulator.launches()[0].count, static_cast<std::int32_t>(c.works));
    }
}

// Buffers grow to the largest window seen and never shrink; a window without events still gets an
// event buffer of one entry and a launch; a window without works touches nothing.
TEST(CudaWindowBackend, BuffersOnlyGrow) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(false, emulator);
    const struct {
        std::size_t works;
        std::size_t events;
        std::size_t workEntries;   // entries of the work and result buffers afterwards
        std::size_t eventEntries;  // entries of the event buffer afterwards
        std::size_t calls;         // device calls the window made
    } cases[] = {
        {5, 0, 5, 1, 7},     // alloc x3, upload work, launch, synchronise, download
        {3, 4, 5, 4, 7},     // free + alloc events, no growth of the work buffers
        {5, 2, 5, 4, 5},     // upload work and events, launch, synchronise, download
        {10, 4, 10, 4, 9},   // free x2, alloc x2
        {2, 12, 10, 12, 7},  // free + alloc events
        {0, 3, 10, 12, 0},   // nothing at all
    };
    for (const auto& c : cases) {
        const std::size_t before = emulator.calls().size();
        const std::size_t launchesBefore = emulator.launches().size();
        expectCpuResults(backend, windowOf(c.works, c.events));
        EXPECT_EQ(emulator.calls().size() - before, c.calls)
            << c.works << " works, " << c.events << " events";
        EXPECT_EQ(emulator.launches().size() - launchesBefore, c.works > 0 ? 1U : 0U);
        std::vector<std::size_t> sizes = {c.workEntries * sizeof(WindowWork),
                                          c.workEntries * sizeof(Kernel::WindowResult),
                                          c.eventEntries * sizeof(Kernel::WindowEvent)};
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(emulator.liveAllocationSizes(), sizes) << c.works << " works, " << c.events << " events";
    }
}

// A first small window allocates; the second, larger in works and events, runs every step of the
// generic path once, in order. Failing each of its device calls in turn names each step in turn, and
// leaves the backend able to run the next window correctly.
TEST(CudaWindowBackend, EachFailedStepIsReportedAndLeavesTheBuffersConsistent) {
    const char* const steps[] = {"free work",   "free results", "alloc work",      "alloc results",
                                 "free events", "alloc events", "upload work",     "upload events",
                                 "launch",      "synchronise",  "download results"};
    const RandomWindow small = windowOf(3, 4);
    const RandomWindow large = windowOf(130, 40, 6);
    for (std::size_t k = 0; k <= std::size(steps); ++k) {
        DeviceEmulator emulator;
        {
            CudaWindowBackend backend(false, emulator);
            Testing::resultsOf(backend, small);
            const std::size_t before = emulator.calls().size();
            const int status = DeviceEmulator::emulatedError(static_cast<int>(k) + 1);
            if (k < std::size(steps)) {
                emulator.failCall(k + 1, status);
                const std::string error =
                    Testing::errorOf<WindowEngineError>([&] { Testing::resultsOf(backend, large); });
                EXPECT_EQ(error, std::string("CUDA ") + steps[k] + ": " + emulator.errorString(status));
                EXPECT_EQ(emulator.pendingError(), 0) << steps[k];
            } else {
                Testing::resultsOf(backend, large);
                EXPECT_EQ(emulator.calls().size() - before, std::size(steps));  // one call per step
            }
            expectCpuResults(backend, large);
            expectCpuResults(backend, small);
        }
        // A buffer whose release failed counts as released: it is never freed twice, and stays behind.
        const bool failedFree = k < std::size(steps) && std::string(steps[k]).starts_with("free");
        EXPECT_EQ(emulator.liveAllocations(), failedFree ? 1U : 0U) << k;
    }
}

// An error already reported does not come back at the next window's launch check.
TEST(CudaWindowBackend, AReportedErrorDoesNotReturnAtTheNextWindow) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(false, emulator);
    emulator.failCall(3, DeviceEmulator::emulatedError(7));  // alloc work, alloc results, alloc events
    EXPECT_EQ(Testing::errorOf<WindowEngineError>([&] { Testing::resultsOf(backend, windowOf(4, 4)); }),
              "CUDA alloc events: emulated error 7");
    expectCpuResults(backend, windowOf(4, 4));
}

TEST(CudaWindowBackend, ReleasesEveryBufferInOrderAtDestruction) {
    DeviceEmulator emulator;
    std::vector<const void*> allocated;
    {
        CudaWindowBackend backend(false, emulator);
        Testing::resultsOf(backend, windowOf(6, 5));
        for (const Testing::EmulatedCall& call : emulator.calls()) {
            if (call.operation == "malloc") {
                allocated.push_back(call.pointer);  // work, results, events
            }
        }
        ASSERT_EQ(allocated.size(), 3U);
        EXPECT_TRUE(emulator.releases().empty());
    }
    EXPECT_EQ(emulator.releases(), (std::vector<const void*>{allocated[0], allocated[2], allocated[1]}));
    EXPECT_EQ(emulator.liveAllocations(), 0U);
}

// A release that fails at destruction is skipped over: the rest are still released, and its error does
// not stay behind for the runtime's next user.
TEST(CudaWindowBackend, DestructionIgnoresAFailedRelease) {
    DeviceEmulator emulator;
    {
        CudaWindowBackend backend(false, emulator);
        Testing::resultsOf(backend, windowOf(6, 5));
        emulator.failCall(1, DeviceEmulator::emulatedError(3));
    }
    EXPECT_EQ(emulator.releases().size(), 2U);
    EXPECT_EQ(emulator.liveAllocations(), 1U);
    EXPECT_EQ(emulator.pendingError(), 0);
}

TEST(CudaWindowBackend, RefusesRangesOutsideItsSpansBeforeTouchingTheDevice) {
    DeviceEmulator emulator;
    CudaWindowBackend backend(false, emulator);
    const std::vector<Kernel::WindowEvent> events(3);
    std::vector<WindowWork> works(1);
    std::vector<Kernel::WindowResult> results(1);
    const auto window = [&] {
        backend.processWindow(works, events, 100, 100, Kernel::Neuron{}, Kernel::Firing{}, results);
    };
    works[0].first_event = 2;
    works[0].event_count = 2;
    EXPECT_EQ(Testing::errorOf<WindowEngineError>(window),
              "window work events lie outside the window's events");
    works[0].event_count = 1;
    results.clear();
    EXPECT_EQ(Testing::errorOf<WindowEngineError>(window),
              "window backend given fewer results than work items");
    EXPECT_EQ(emulator.calls().size(), 2U);  // the probe's two queries only
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
