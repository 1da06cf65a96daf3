// Insert + drain throughput of the event store in a steady state like a running network's: every
// delivered event schedules one new event 1 to 10 d_min ahead, and one insertion in ten is cancelled
// again before it is due.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "jorv/events/bucket_event_store.hpp"

namespace {

using Trelvik::Core::Jorv::BucketEventStore;
using Trelvik::Core::Jorv::JorvEvent;
using Trelvik::Core::Jorv::kDefaultBucketCount;
using Trelvik::Core::Jorv::ModelTime;

constexpr ModelTime kDMin = 1'000'000;

void BM_EventStoreInsertDrain(benchmark::State& state) {
    const auto pending = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 random(1);
    // Precomputed delays keep the generator out of the measured loop.
    std::vector<ModelTime> delays(1 << 16);
    for (ModelTime& delay : delays) {
        delay = kDMin + static_cast<ModelTime>(random() % static_cast<std::uint64_t>(9 * kDMin));
    }
    BucketEventStore store(kDMin, kDefaultBucketCount);
    std::size_t next = 0;
    JorvEvent event;
    for (std::size_t i = 0; i < pending; ++i) {
        event.time = delays[next++ & 0xffff];
        event.target = i;
        store.insert(event);
    }

    std::vector<JorvEvent> window;
    std::uint64_t inserted = 0;
    for (auto _ : state) {
        ModelTime start = 0;
        ModelTime end = 0;
        store.nextWindow(std::numeric_limits<ModelTime>::max(), window, start, end);
        for (const JorvEvent& due : window) {
            event.time = start + delays[next++ & 0xffff];
            event.target = due.target;
            store.insert(event);
            if ((++inserted % 10) == 0) {
                event.time = start + delays[next++ & 0xffff];
                store.cancel(store.insert(event));
                ++inserted;
            }
        }
        benchmark::DoNotOptimize(window.data());
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(inserted), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EventStoreInsertDrain)->Arg(1 << 12)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
