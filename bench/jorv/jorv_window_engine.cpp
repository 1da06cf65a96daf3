// BM_AdvanceCubaShape: one second of model time (the horizon) of a network in the shape of the classic
// current-based benchmark, on the CPU backend: N leaky integrators without adaptation (4,000, and
// 40,000 to show that the cost per event does not grow with N), 80 random targets each, a fifth of the
// sources inhibitory, every delay between one and two d_min, spontaneous firing tuned to about 5-6 Hz.
// synaptic_events_per_second counts fired spikes x out-degree per wall second (goal: 33 million on one
// core); windows_per_second the windows processed; state_copy_share what a per-window copy of all
// states would add, timed apart with the same number of copies (the engine copies them only where a
// hook may read them, and this advance sets none). The engine runs on the program's thread count
// (QUELNA_THREADS, else every CPU the process may use).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "platform/thread_count.hpp"

#include "cuba_network.hpp"

namespace {

using namespace Trelvik::Core::Jorv;

constexpr ModelTime kSecond = 1'000'000'000;
constexpr std::uint64_t kOutDegree = 80;

std::unique_ptr<WindowEngine> cubaEngine(std::uint64_t n) {
    auto engine = std::make_unique<WindowEngine>(Bench::cubaGraph(n, kOutDegree),
                                                 std::vector<Kernel::Neuron>(n, Bench::cubaNeuron()),
                                                 std::vector<Kernel::Firing>(n, Bench::cubaFiring()), 7, kSecond);
    engine->setThreads(Trelvik::Core::Platform::threadCount());
    return engine;
}

// Seconds that `windows` copies of `n` states take, as the engine makes them.
double stateCopySeconds(std::uint64_t n, std::uint64_t windows) {
    const std::vector<Kernel::State> states(n);
    std::vector<Kernel::State> copy;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t w = 0; w < windows; ++w) {
        copy = states;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AdvanceCubaShape(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    CpuWindowBackend backend;
    std::uint64_t synapticEvents = 0;
    std::uint64_t windows = 0;
    std::uint64_t spikes = 0;
    double advanceSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<WindowEngine> engine = cubaEngine(n);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        engine->advance(backend, kSecond);
        advanceSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        spikes += engine->fireRecords().size();
        synapticEvents += engine->fireRecords().size() * kOutDegree;
        windows += engine->windowCount();
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["synaptic_events_per_second"] =
        benchmark::Counter(static_cast<double>(synapticEvents), benchmark::Counter::kIsRate);
    state.counters["windows_per_second"] =
        benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kIsRate);
    state.counters["mean_rate_hz"] =
        static_cast<double>(spikes) / static_cast<double>(n) / static_cast<double>(state.iterations());
    state.counters["state_copy_share"] = stateCopySeconds(n, windows) / advanceSeconds;
}
BENCHMARK(BM_AdvanceCubaShape)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
