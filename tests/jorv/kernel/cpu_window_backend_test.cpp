/*
 * Pins down how the CPU backend answers resident and compact-read requests, which it declines by
 * returning false, and how it runs a batch of works. A work picks its events out of one flat array
 * by first_event and event_count, and the result of works[i] goes to results[i]. The batch test
 * takes the scalar processTargetWindow, called on the same inputs, as its reference. The last test
 * drives the bounds checks on those ranges and on the number of results.
 */
#include "jorv/kernel/cpu_window_backend.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/kernel/target_window_kernel.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

Kernel::WindowEvent forceAt(std::int64_t time, std::uint64_t handle) {
    Kernel::WindowEvent e;
    e.time = time;
    e.kind = KernelEventKind::Force;
    e.handle = handle;
    return e;
}

TEST(CpuWindowBackend, IsTheStatelessCpuBackend) {
    CpuWindowBackend backend;
    IWindowBackend& b = backend;
    EXPECT_EQ(std::string(b.name()), "cpu");
    EXPECT_EQ(b.checkpoint(), nullptr);
    EXPECT_EQ(b.stats(), BackendStats{});

    // The resident operations never touch the engine they are given; none is needed to ask. (The fire
    // readout is left to the engine's tests, which have fire records to hand it.)
    WindowEngine& noEngine = *reinterpret_cast<WindowEngine*>(&backend);
    EXPECT_FALSE(b.advanceResident(noEngine, 100));
    EXPECT_FALSE(b.advanceResidentStreaming(noEngine, 100));
    EXPECT_FALSE(b.materializeResident(noEngine));
    EXPECT_FALSE(b.restoreCheckpoint(WindowBackendCheckpoint{}, noEngine));
    const std::vector<std::uint64_t> nodes = {0, 1};
    // The buffers start at 7 so that a declined read can be seen to have written nothing into
    // them.
    std::vector<float> membrane(2, 7.0F);
    std::vector<std::uint64_t> counts(2, 7);
    EXPECT_FALSE(b.readCompactMembrane(nodes, membrane));
    EXPECT_FALSE(b.readCompactSpikeCounts(nodes, counts));
    EXPECT_EQ(membrane[0], 7.0F);
    EXPECT_EQ(counts[1], 7U);
}

// Every work item runs with its own parameters and its own event range; the defaults are not used.
TEST(CpuWindowBackend, RunsEachWorkWithItsOwnParametersAndEvents) {
    std::vector<Kernel::WindowEvent> events = {forceAt(10, 1), forceAt(20, 2), forceAt(30, 3),
                                               forceAt(40, 4)};
    std::vector<WindowWork> works(2);
    works[0].neuron = 3;
    works[0].parameters.reset = -1.0;
    works[0].parameters.refractory = 0;
    works[0].firing.hazard = 0.0;
    works[0].first_event = 0;
    works[0].event_count = 3;
    works[1].neuron = 8;
    works[1].parameters.reset = -2.0;
    works[1].parameters.refractory = 15;  // the force at 40 falls in the refractory period of the one at 30
    works[1].firing.hazard = 50.0;
    works[1].rng_state = 77;
    // The two ranges overlap: the first work covers indices 0 to 2 and this one 2 to 3, so the
    // force at 30 is read by both. Ranges need not split the event array.
    works[1].first_event = 2;
    works[1].event_count = 2;

    Kernel::Neuron defaults;
    // A reset of 99 would show up in the membrane if the defaults were used in place of a work's
    // own parameters.
    defaults.reset = 99.0;
    Kernel::Firing defaultFiring;
    defaultFiring.hazard = 0.0;
    std::vector<Kernel::WindowResult> results(3);
    CpuWindowBackend backend;
    backend.processWindow(works, events, 1'000'000, 1'000'000'000, defaults, defaultFiring, results);

    for (std::size_t i = 0; i < works.size(); ++i) {
        const WindowWork& w = works[i];
        const Kernel::WindowResult expected = Kernel::processTargetWindow(
            w.state, w.rng_state, w.parameters, w.firing, events.data() + w.first_event, w.event_count,
            1'000'000, 1'000'000'000, w.phase, w.pending_time, w.pending_bound);
        // Comparing whole records byte for byte also covers the spike arrays and tells -0.0 from
        // 0.0, which a comparison of doubles would not.
        EXPECT_EQ(std::memcmp(&results[i], &expected, sizeof expected), 0) << i;
    }
    // With a hazard of 0 the three spikes come from the three forces, and a refractory time of 0
    // lets them all through.
    EXPECT_EQ(results[0].spike_count, 3);
    EXPECT_EQ(results[0].state.membrane, -1.0);
    EXPECT_EQ(results[1].spike_times[0], 30);
    EXPECT_EQ(results[1].spike_causes[0], 3U);
    EXPECT_NE(results[1].rng_state, 77U);  // drew candidates from its own stream
    EXPECT_EQ(results[2].spike_count, 0);  // beyond the works: untouched
}

TEST(CpuWindowBackend, RefusesRangesOutsideItsSpans) {
    const std::vector<Kernel::WindowEvent> events(3);
    std::vector<WindowWork> works(1);
    std::vector<Kernel::WindowResult> results(1);
    CpuWindowBackend backend;
    const auto run = [&] {
        backend.processWindow(works, events, 100, 100, Kernel::Neuron{}, Kernel::Firing{}, results);
    };
    // An empty range may start at the end of the three events (3, 0) but not past it (4, 0), while
    // 2 + 2 = 4 runs one over. In the last row 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a sum
    // taken at that width would look valid.
    const struct {
        std::uint32_t first;
        std::uint32_t count;
        std::size_t resultCount;
        const char* error;
    } cases[] = {
        {0, 3, 1, "<no error>"},
        {3, 0, 1, "<no error>"},
        {0, 3, 0, "window backend given fewer results than work items"},
        {2, 2, 1, "window work events lie outside the window's events"},
        {4, 0, 1, "window work events lie outside the window's events"},
        {1, 0xFFFFFFFFU, 1, "window work events lie outside the window's events"},
    };
    for (const auto& c : cases) {
        works[0].first_event = c.first;
        works[0].event_count = c.count;
        // The third case shrinks the results to none, so the size has to be set again for the
        // cases after it.
        results.resize(c.resultCount);
        EXPECT_EQ(Testing::errorOf<WindowEngineError>(run), c.error) << c.first << "+" << c.count;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
