// Input records through a source -> sink system: reading the input lines, the source publishing each
// record as a tensor, the bus delivering it, the sink keeping it, the trace recording both transitions,
// and the output lines rendered at the end. Per-record cost should not grow with the number of records.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/io_engine/artifact_io_factory.hpp"
#include "app/io_engine/artifact_io_shared.hpp"
#include "app/io_engine/artifact_output.hpp"
#include "app/io_engine/input_record_format.hpp"
#include "app/io_engine/input_stream.hpp"
#include "app/io_engine/run_identity.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

// Times a two-engine system as a full run, and then its input reading and output rendering alone.
// SourceSinkRun prepares the system description, input text and graph hash once; every iteration
// then builds new engines, bus, trace and scheduler, so their construction counts in the measured
// time. The shared I/O object links the stages: records are read into it, scheduled from it, and
// the output log is rendered from it once the scheduler has run. Input times, wire delay and
// horizon all rest on a spacing of 1000 ns and must change together.
constexpr std::uint64_t kEvidence = 0x5EED;

PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "signal/1";
    // Matches the four values that inputStream writes in every record.
    p.shape = {4};
    return p;
}

SystemSpec sourceSinkSpec() {
    SystemSpec spec;
    spec.name = "source_sink";
    // Filled in completely before the second emplace_back, because a growing vector may move its
    // elements and invalidate this reference.
    EngineSpec& source = spec.engines.emplace_back();
    source.id = "source";
    source.configHash = "source-v1";
    source.ports.push_back(port("samples", PortDirection::Output));
    EngineSpec& sink = spec.engines.emplace_back();
    sink.id = "sink";
    sink.configHash = "sink-v1";
    sink.ports.push_back(port("samples", PortDirection::Input));
    ConnectionSpec& wire = spec.connections.emplace_back();
    wire.id = "wire";
    wire.from = {"source", "samples"};
    wire.to = {"sink", "samples"};
    // Equal to the record spacing: record 0 is published at 0 and due at 1000, just when record 1
    // is published. Even at that tie at most two messages are on the wire, below the capacity of
    // four.
    wire.delayNs = 1000;
    wire.queueCapacity = 4;
    wire.overflow = OverflowPolicy::Block;
    return spec;
}

// One record per microsecond, so each is delivered before the next is published.
std::string inputStream(std::int64_t records) {
    std::string text;
    for (std::int64_t i = 0; i < records; ++i) {
        // Record 100 gets time 100000 and values [100,0.25,-1.5,3], since 100 % 97 is 3.
        text += R"({"schema":"quelna-input-v1","engine":"source","time":)" + std::to_string(i * 1000) +
                R"(,"values":[)" + std::to_string(i) + ",0.25,-1.5," + std::to_string(i % 97) + "]}\n";
    }
    return text;
}

void SourceSinkRun(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const SystemSpec spec = sourceSinkSpec();
    const std::string input = inputStream(records);
    const std::uint64_t graph = graphHash(spec);
    // The last record is due exactly at the horizon: with 1000 records it is published at 999000
    // and arrives at 1000000. A shorter horizon would fail the count check after the run.
    const std::int64_t horizon = records * 1000;

    std::size_t outputBytes = 0;
    for (auto _ : state) {
        // New in every iteration, so that the output count checked below covers a single run.
        auto shared = std::make_shared<ArtifactIoShared>();
        // The indexes follow the order in sourceSinkSpec: 0 is the source, 1 the sink.
        shared->definitions["source"] = IoDefinition{IoMode::Source, spec.engines[0], {"wire"}};
        shared->definitions["sink"] = IoDefinition{IoMode::Sink, spec.engines[1], {}};
        readInputRecords(input, *shared);

        TensorStore store(TensorStoreConfig{std::string(kRunReplayIdentity), 0x4000000, 1, nullptr});
        TensorStore* storePointer = &store;
        ArtifactIoFactory factory(shared);
        std::unique_ptr<IEngine> sink = factory.create(spec.engines[1], storePointer);
        std::unique_ptr<IEngine> source = factory.create(spec.engines[0], storePointer);
        sink->start(1);
        source->start(2);

        SerialMessageBus bus(spec, &store);
        TraceRecorder trace(65536, kTraceOverflowClose, graph, kEvidence, std::string(kRunReplayIdentity));
        SerialLogicalScheduler scheduler(
            spec, &bus,
            {{Id<EngineTag>("sink"), {1, sink.get()}}, {Id<EngineTag>("source"), {2, source.get()}}}, 1024,
            {}, &store, &trace, kEvidence, std::string(kRunReplayIdentity));
        for (const InputRecord& record : shared->inputRecords) {
            // The 2 is the number the source was started with and is registered under in the
            // scheduler.
            scheduler.schedule({0, record.modelTime, record.engineId, 2, WorkKind::Root,
                                std::string(InputRecordFormat::kWorkLabel), record.sequence, std::nullopt});
        }
        benchmark::DoNotOptimize(scheduler.runUntil(horizon));
        const std::string output = renderOutputLog(shared->outputRecords);
        outputBytes = output.size();
        benchmark::DoNotOptimize(output.data());
        // Without this check a run that lost records would pass for a fast one. SkipWithError does
        // not leave the loop by itself, hence the break.
        if (!trace.complete() || shared->outputRecords.size() != static_cast<std::size_t>(records)) {
            state.SkipWithError("run did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["output_bytes"] = static_cast<double>(outputBytes);
}

BENCHMARK(SourceSinkRun)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The two text ends of the run alone: reading the input lines and rendering the output lines.
void InputRecordsRead(benchmark::State& state) {
    const std::string input = inputStream(state.range(0));
    const SystemSpec spec = sourceSinkSpec();
    for (auto _ : state) {
        ArtifactIoShared shared;
        shared.definitions["source"] = IoDefinition{IoMode::Source, spec.engines[0], {"wire"}};
        readInputRecords(input, shared);
        benchmark::DoNotOptimize(shared.inputRecords.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void OutputRecordsRender(benchmark::State& state) {
    OutputRecordLog records;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // Record i carries the time at which the full run delivers it, i * 1000 + 1000. The
        // unsigned product wraps at 64 bits and differs for every i.
        records.push({"sink",
                      "samples",
                      "wire",
                      i * 1000 + 1000,
                      {2, static_cast<std::uint64_t>(i)},
                      0x9e3779b97f4a7c15u * static_cast<std::uint64_t>(i),
                      "artifact-input:source:" + std::to_string(i),
                      "public-system",
                      {static_cast<float>(i), 0.25f, -1.5f, 0.1f}});
    }
    for (auto _ : state) {
        const std::string text = renderOutputLog(records);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same record counts as SourceSinkRun, so the cost of each text end can be set against the
// full run.
BENCHMARK(InputRecordsRead)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(OutputRecordsRender)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
