// processTargetWindow through the CPU backend: 10^4 stochastic targets with 10 input events each in a
// 1 ms window, without and with clearance (the coupled adaptation form); the windows of the classic
// current-based network as its engine hands them over (few events per target, most of them alone at
// their time); and one target receiving a group of same-time inputs, whose canonical sum must not grow
// quadratically with the group.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv/kernel/target_window_kernel.hpp"

#include "cuba_network.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Prepares window inputs outside the timed loop and hands the same ones over in every iteration,
// so the iterations of a run are comparable. Two benchmarks go through a CpuWindowBackend: one
// with synthetic targets whose events lie in one shared array, the other with windows that
// RecordingBackend copied while a WindowEngine ran once. The third calls the kernel directly for a
// single target. Rates come from the work per iteration, which the counters scale by the iteration
// count.
constexpr std::int64_t kWindowStart = 1'000'000'000;
constexpr std::int64_t kWindowEnd = kWindowStart + 1'000'000;
constexpr std::int64_t kHorizon = 1'000'000'000'000;

Kernel::WindowEvent inputAt(std::int64_t time, double value, std::uint64_t handle) {
    Kernel::WindowEvent e;
    e.time = time;
    e.value = value;
    e.handle = handle;
    return e;
}

void BM_ProcessTargetWindow(benchmark::State& state) {
    const bool clearance = state.range(0) != 0;
    constexpr std::uint32_t kTargets = 10'000;
    constexpr std::uint32_t kEventsPerTarget = 10;
    std::mt19937_64 random(16);
    // The distribution includes both bounds, so the - 1 keeps each event time below the window's
    // end.
    std::uniform_int_distribution<std::int64_t> when(kWindowStart, kWindowEnd - 1);
    // The mean is 0.05, so inputs are mixed in sign but lean slightly positive; the same range
    // also serves for the starting membrane values.
    std::uniform_real_distribution<double> weight(-0.4, 0.5);

    std::vector<WindowWork> works(kTargets);
    std::vector<Kernel::WindowEvent> events;
    for (std::uint32_t i = 0; i < kTargets; ++i) {
        WindowWork& w = works[i];
        w.neuron = i;
        w.firing.hazard = 5.0;
        w.state.last_update = kWindowStart;
        w.state.membrane = weight(random);
        w.state.adaptation = 0.2;
        if (clearance) {
            w.parameters.adaptation_clearance = 5.0;
            w.parameters.clearance_pulse = 0.5;
            w.parameters.clearance_accumulation = Kernel::kClearanceSaturating;
            w.state.clearance = 0.3;
        }
        // Gives each target its own starting value; the product wraps modulo 2^64, which is well
        // defined for unsigned integers.
        w.rng_state = i * 0x9e3779b97f4a7c15ULL;
        // The draw works on a copy that is written back afterwards, so the window continues the
        // random stream from where the first candidate left it.
        std::uint64_t draw = w.rng_state;
        const Kernel::CandidateDraw first =
            Kernel::drawCandidate(w.state, w.parameters, w.firing, kWindowStart, kHorizon, 0.0, draw);
        w.rng_state = draw;
        // -1 marks that no candidate was found before the horizon; it cannot be mistaken for a
        // time here, since the window starts at a positive time.
        w.pending_time = first.found ? first.time : -1;
        w.pending_bound = first.bound;
        // Must be taken before this target's events are appended: it is the offset of its slice in
        // the shared array. Target 3, for example, gets offset 30 and a count of 10.
        w.first_event = static_cast<std::uint32_t>(events.size());
        w.event_count = kEventsPerTarget;
        std::vector<std::int64_t> times(kEventsPerTarget);
        for (std::int64_t& t : times) {
            t = when(random);
        }
        // The times are drawn in random order; sorting them makes each target's slice run forward
        // in time.
        std::sort(times.begin(), times.end());
        for (const std::int64_t t : times) {
            // The size is read before the push, so an event's handle equals its index in the array
            // and is unique across targets.
            events.push_back(inputAt(t, weight(random), events.size()));
        }
    }

    std::vector<Kernel::WindowResult> results(kTargets);
    CpuWindowBackend backend;
    std::int64_t spikes = 0;
    for (auto _ : state) {
        backend.processWindow(works, events, kWindowEnd, kHorizon, Kernel::Neuron{}, Kernel::Firing{},
                              results);
        // Makes the compiler treat the written results as observed, so the work cannot be dropped.
        benchmark::ClobberMemory();
    }
    // Runs after the loop, so it counts the spikes of a single window and not a total over all
    // iterations.
    for (const Kernel::WindowResult& r : results) {
        spikes += r.spike_count;
    }
    // The value is multiplied by the iterations and divided by the elapsed time: 10,000 targets at
    // 2 ms per iteration give 5 million per second.
    state.counters["targets_per_second"] =
        benchmark::Counter(static_cast<double>(kTargets), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(kTargets * kEventsPerTarget),
                                                             benchmark::Counter::kIsIterationInvariantRate);
    state.counters["spikes_per_window"] = static_cast<double>(spikes);
}
BENCHMARK(BM_ProcessTargetWindow)->ArgName("clearance")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The inputs of some windows of an engine run, kept as the engine handed them to its backend.
struct RecordedWindow {
    // Owned copies, because the backend receives only spans, whose memory belongs to the caller.
    std::vector<WindowWork> works;
    std::vector<Kernel::WindowEvent> events;
    std::int64_t windowEnd = 0;
};

// The CPU backend, keeping a copy of the windows it is handed in [first, first + count).
class RecordingBackend final : public CpuWindowBackend {
public:
    // Windows are counted from 0 by calls to processWindow: (300, 200) keeps calls 300 to 499.
    RecordingBackend(std::uint64_t firstWindow, std::uint64_t windowCount)
        : first_(firstWindow), end_(firstWindow + windowCount) {}

    const char* name() const override { return "recording"; }
    void processWindow(std::span<const WindowWork> works, std::span<const Kernel::WindowEvent> events,
                       std::int64_t windowEnd, std::int64_t horizon, const Kernel::Neuron& defaultNeuron,
                       const Kernel::Firing& defaultFiring, std::span<Kernel::WindowResult> results) override {
        if (seen_ >= first_ && seen_ < end_) {
            windows.push_back({{works.begin(), works.end()}, {events.begin(), events.end()}, windowEnd});
        }
        ++seen_;
        // The real computation still runs for every window, recorded or not, because the engine
        // needs the results to go on.
        CpuWindowBackend::processWindow(works, events, windowEnd, horizon, defaultNeuron, defaultFiring,
                                        results);
    }

    std::vector<RecordedWindow> windows;

private:
    std::uint64_t first_;
    std::uint64_t end_;
    std::uint64_t seen_ = 0;
};

void BM_CubaShapeWindows(benchmark::State& state) {
    constexpr std::uint64_t kNeurons = 4000;
    constexpr std::int64_t kSecond = 1'000'000'000;
    WindowEngine engine(Bench::cubaGraph(kNeurons, 80), std::vector<Kernel::Neuron>(kNeurons, Bench::cubaNeuron()),
                        std::vector<Kernel::Firing>(kNeurons, Bench::cubaFiring()), 7, kSecond);
    // Past the start-up transient; 200 windows of 1 ms.
    RecordingBackend recorder(300, 200);
    engine.advance(recorder, kSecond);

    std::size_t works = 0;
    std::size_t events = 0;
    std::size_t capacity = 0;
    for (const RecordedWindow& w : recorder.windows) {
        works += w.works.size();
        events += w.events.size();
        // One results buffer serves all the windows, so it is sized for the one with the most
        // targets.
        capacity = std::max(capacity, w.works.size());
    }
    std::vector<Kernel::WindowResult> results(capacity);
    CpuWindowBackend backend;
    for (auto _ : state) {
        // One iteration replays the whole recording, which is why the rates below use totals
        // summed over its windows.
        for (const RecordedWindow& w : recorder.windows) {
            backend.processWindow(w.works, w.events, w.windowEnd, kSecond, Kernel::Neuron{}, Kernel::Firing{},
                                  results);
            benchmark::ClobberMemory();
        }
    }
    state.counters["targets_per_second"] =
        benchmark::Counter(static_cast<double>(works), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["events_per_target"] = static_cast<double>(events) / static_cast<double>(works);
}
BENCHMARK(BM_CubaShapeWindows)->Unit(benchmark::kMillisecond);

void BM_SameTimeGroup(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> weight(-1.0, 1.0);
    std::vector<Kernel::WindowEvent> events;
    for (std::uint32_t i = 0; i < count; ++i) {
        // All events share one time and differ in handle and weight. Floating-point addition
        // depends on order, so the sum needs a fixed one to be reproducible.
        events.push_back(inputAt(kWindowStart + 500, weight(random), i));
    }
    Kernel::State start;
    start.last_update = kWindowStart;
    Kernel::Firing firing;
    firing.hazard = 5.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::processTargetWindow(start, 1, Kernel::Neuron{}, firing,
                                                             events.data(), count, kWindowEnd, kHorizon,
                                                             PhaseDrive{}, -1, 0.0));
    }
    // Inverting the rate gives time per event, in seconds: 1,000 events in 20 us come out as 2e-8,
    // or 20 ns. A value that stays level from 100 to 10,000 events means linear cost; quadratic
    // cost would raise it about tenfold at each step.
    state.counters["ns_per_event"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SameTimeGroup)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Trelvik::Core::Jorv
