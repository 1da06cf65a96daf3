// Rendering a full run-sized trace (65,536 message events) as the line of trace.jsonl.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

constexpr std::uint64_t kGraph = 0x6A1;
constexpr std::uint64_t kEvidence = 0xE71;
constexpr std::uint64_t kEvents = 65536;

TraceRecorder fullRecorder() {
    TraceRecorder recorder(kEvents, kTraceOverflowClose, kGraph, kEvidence, "public-system");
    // One event object is reused for all records: what is set before the loop stays constant, and
    // the loop overwrites the fields that vary. A field that should differ per event must be set
    // inside the loop, or it keeps its previous value.
    TraceEvent event;
    event.kind = kTraceMessageEvent;
    event.hasMessageId = true;
    event.engineId = "jorv-cortex";
    event.engineEpoch = 2;
    event.replayIdentity = "public-system";
    event.payload.storeId = "public-system";
    event.payload.generation = 1;
    event.payload.ownerEpoch = 2;
    event.payload.descriptor.schema = "spikes/1";
    event.payload.descriptor.shape = {1, 256};
    event.payload.sealed = true;
    event.schedulingWord = "deterministic-serial";
    event.transportWord = "in-process";
    event.configHash = "5f2b6c0d9e8a7b1c";
    event.graphHash = kGraph;
    event.evidenceHash = kEvidence;
    for (std::uint64_t i = 0; i < kEvents; ++i) {
        event.messageId = {2, i};
        // The first event gets no parent and each later one names its predecessor, so the events
        // form a single chain. At i = 0 the expression i - 1 wraps around, but with a count of 0
        // that id is not stored.
        event.parents.assign(i == 0 ? 0 : 1, MessageId{2, i - 1});
        event.rootCause = i == 0 ? "public-root:jorv-cortex" : "";
        event.transitionId = i;
        event.modelTime = static_cast<std::int64_t>(i) * 1000;
        // Slots cycle through 1 to 64: i = 63 gives 64 and i = 64 gives 1 again.
        event.payload.slot = 1 + i % 64;
        // The unsigned product wraps modulo 2^64, giving a repeatable value that differs between
        // events; event 0 gets 0.
        event.payload.digest = i * 0x9E3779B97F4A7C15ULL;
        recorder.record(event);
    }
    return recorder;
}

void BM_TraceToJsonl(benchmark::State& state) {
    const TraceRecorder recorder = fullRecorder();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string line = recorder.toJsonl(false);
        // The recorder is const, so the size of the last line can stand for every iteration in the
        // byte rate below.
        bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The binary encoding alone, to tell its share from the hex rendering's.
void BM_TraceEncode(benchmark::State& state) {
    const TraceRecorder recorder = fullRecorder();
    for (auto _ : state) {
        const std::vector<std::uint8_t> bytes = recorder.encodeTraceRecord(false);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}

BENCHMARK(BM_TraceToJsonl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceEncode)->Unit(benchmark::kMillisecond);

}  // namespace
