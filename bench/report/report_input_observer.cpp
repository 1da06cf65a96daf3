// The commit observer on a transition that publishes only on connections no report contract reads: the
// common case of every scheduler step, which must cost a few map look-ups and allocate nothing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "orchestration/tensor_store.hpp"
#include "report/report_input_observer.hpp"
#include "support/spec_builder.hpp"

// The replaced global operators below pair malloc with free; inlined into library code the compiler
// sees only the malloc and the free and takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using namespace Trelvik::Core::Orchestration;

// Eight outputs of one engine, each wired to a sink; one more output feeds a report contract.
SystemSpec eightSinksAndAReport() {
    Testing::SpecBuilder b;
    b.engine("cortex", EngineKind::Jorv).output("state", {4});
    for (int i = 0; i < 8; ++i) {
        b.output("out" + std::to_string(i), {4});
    }
    b.engine("narrator", EngineKind::Transformer).input("state", {4});
    b.engine("sink");
    for (int i = 0; i < 8; ++i) {
        b.input("in" + std::to_string(i), {4});
        b.connect("cortex_out" + std::to_string(i), {"cortex", "out" + std::to_string(i)},
                  {"sink", "in" + std::to_string(i)});
    }
    b.connect("cortex_to_narrator", {"cortex", "state"}, {"narrator", "state"});
    b.reportContract("summary", "narrator", {{"cortex", "state"}});
    return b.build();
}

void BM_OnCommitEightNonReportPublishes(benchmark::State& state) {
    TensorStore store({"bench", 1 << 20, 1, nullptr});
    ReportInputObserver observer(eightSinksAndAReport(), store, 1024);
    std::vector<PublishRequest> requests(8);
    std::vector<MessageId> ids(8);
    for (int i = 0; i < 8; ++i) {
        requests[i].connectionId = "cortex_out" + std::to_string(i);
        ids[i] = {1, static_cast<std::uint64_t>(i)};
    }
    WorkItem item;
    item.modelTime = 1000;
    item.engineId = "cortex";

    const std::uint64_t before = allocations;
    for (auto _ : state) {
        observer.onCommit(item, requests, ids);
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
    state.counters["dropped"] = static_cast<double>(observer.dropped());
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_OnCommitEightNonReportPublishes);

}  // namespace
