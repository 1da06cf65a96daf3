// The whole runtime on the current-based network shape of 10^4 neurons with 20 targets each, with pair
// plasticity on both synapse kinds, learning control, outcome eligibility credited along the causal lineage
// of 100 outcome neurons, and a recorder that keeps causes, membrane and input sums every 10 ms.
//
// BM_RuntimeAdvanceOneSecond: one second of model time; fires_per_second and deliveries_per_second
// count per wall second. BM_RuntimeLogGrowth: the delivery lineage and (with one oscillator bound to
// every neuron) the fire phase log after the first model second and over the fourth: entries, bytes held
// in memory (the lineage's blocks and batches; the phase samples' sizes) and bytes in a
// checkpoint; the fourth second's growth of the whole checkpoint, which the bounded logs keep flat
// apart from the fire log's 24 bytes per spike. BM_RuntimeCheckpointSave / BM_RuntimeCheckpointLoad: the
// "JORVV1" container of the runtime after one second, with its size in checkpoint_bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "cuba_network.hpp"
#include "jorv/kernel/cpu_window_backend.hpp"
#include "jorv/runtime/jorv_runtime.hpp"
#include "jorv/runtime/runtime_checkpoint_format.hpp"

namespace {

using namespace Trelvik::Core::Jorv;

constexpr std::uint64_t kNeurons = 10'000;
constexpr std::uint64_t kOutDegree = 20;
constexpr ModelTime kDMin = Bench::kCubaDMin;
constexpr ModelTime kSecond = 1'000'000'000;

RuntimePlasticity plasticity() {
    RuntimePlasticity p;
    p.excitatory.kind = PlasticityRuleKind::pair;
    p.inhibitory.kind = PlasticityRuleKind::pair;
    p.homeostasis = {true, 0.2};
    p.outcomeEligibility = 1;
    p.outcomeTau = millisecondsToModelTime(40);
    p.outcomeHorizon = millisecondsToModelTime(120);
    for (NodeId n = 0; n < 100; ++n) {
        p.outcomeNeurons.push_back(n * 100);
    }
    return p;
}

RecordSpec record() {
    RecordSpec r;
    r.sampleEvery = 10 * kDMin;
    r.features = {RecordFeature::kMembrane, RecordFeature::kExcitatoryInput, RecordFeature::kInhibitoryInput};
    return r;
}

RuntimeOscillation oscillation() {
    RuntimeOscillation o;
    o.oscillators = {{0, 8.0, 0.0, 1.0}};
    PhaseBinding binding;
    binding.amplitude = 0.01;
    o.bindings.assign(kNeurons, {binding});
    return o;
}

std::unique_ptr<JorvRuntime> runtime(IWindowBackend& backend, bool oscillators = false) {
    return std::make_unique<JorvRuntime>(
        Bench::cubaGraph(kNeurons, kOutDegree), std::vector<Kernel::Neuron>(kNeurons, Bench::cubaNeuron()),
        std::vector<Kernel::Firing>(kNeurons, Bench::cubaFiring()), 7, 10 * kSecond, backend, nullptr,
        plasticity(), oscillators ? std::optional<RuntimeOscillation>(oscillation()) : std::nullopt, record(),
        std::vector<InputChannel>{}, std::nullopt, 0xBE7C, "runtime-v2");
}

void BM_RuntimeAdvanceOneSecond(benchmark::State& state) {
    CpuWindowBackend backend;
    double fires = 0.0;
    double deliveries = 0.0;
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = runtime(backend);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        run->advance(kSecond);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        fires += static_cast<double>(run->fireLog().size());
        // Every spike schedules one delivery per outgoing synapse (all live and enabled here).
        const SynapseGraph& graph = run->engine().graph();
        for (const FireRecord& fire : run->fireLog()) {
            deliveries += static_cast<double>(graph.outgoingEdges(fire.neuron).size());
        }
        run.reset();
        state.ResumeTiming();
    }
    state.counters["fires_per_second"] = fires / seconds;
    state.counters["deliveries_per_second"] = deliveries / seconds;
}
BENCHMARK(BM_RuntimeAdvanceOneSecond)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_RuntimeLogGrowth(benchmark::State& state) {
    CpuWindowBackend backend;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = runtime(backend, true);
        state.ResumeTiming();
        run->advance(kSecond);
        state.PauseTiming();
        const auto& lineage = run->deliveryLineage();
        const double lineageMemory = static_cast<double>(lineage.heldBytes());
        double phaseMemory = 0.0;
        double phaseCheckpoint = 0.0;
        for (const FirePhaseSample& sample : run->firePhaseLog()) {
            phaseMemory += sizeof(FirePhaseSample) + sample.phases.capacity() * sizeof(PhaseReading);
            phaseCheckpoint += 24.0 + static_cast<double>(sample.phases.size()) * 16.0;
        }
        state.counters["lineage_entries_per_model_s"] = static_cast<double>(lineage.size());
        state.counters["lineage_memory_bytes_per_model_s"] = lineageMemory;
        state.counters["lineage_checkpoint_bytes_per_model_s"] =
            static_cast<double>(lineage.size() * RuntimeCheckpointFormat::kLineageEntryBytes);
        state.counters["phase_log_entries_per_model_s"] = static_cast<double>(run->firePhaseLog().size());
        state.counters["phase_log_memory_bytes_per_model_s"] = phaseMemory;
        state.counters["phase_log_checkpoint_bytes_per_model_s"] = phaseCheckpoint;
        run->advance(3 * kSecond);
        const double before = static_cast<double>(run->saveCheckpoint().size());
        const double lineageBefore = static_cast<double>(run->deliveryLineage().size());
        const double phasesBefore = static_cast<double>(run->firePhaseLog().size());
        const double firesBefore = static_cast<double>(run->fireLog().size());
        run->advance(4 * kSecond);
        state.counters["fourth_s_checkpoint_growth_bytes"] =
            static_cast<double>(run->saveCheckpoint().size()) - before;
        state.counters["fourth_s_fire_log_growth_bytes"] =
            (static_cast<double>(run->fireLog().size()) - firesBefore) * 24.0;
        state.counters["fourth_s_lineage_entry_growth"] =
            static_cast<double>(run->deliveryLineage().size()) - lineageBefore;
        state.counters["fourth_s_phase_log_entry_growth"] =
            static_cast<double>(run->firePhaseLog().size()) - phasesBefore;
        run.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RuntimeLogGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

// A runtime after one second of model time and its container, built once.
struct SavedRun {
    CpuWindowBackend backend;
    std::unique_ptr<JorvRuntime> run = runtime(backend);
    Blob bytes;
    SavedRun() {
        run->advance(kSecond);
        bytes = run->saveCheckpoint();
    }
};

SavedRun& savedRun() {
    static SavedRun saved;
    return saved;
}

void BM_RuntimeCheckpointSave(benchmark::State& state) {
    SavedRun& saved = savedRun();
    for (auto _ : state) {
        benchmark::DoNotOptimize(saved.run->saveCheckpoint());
    }
    state.counters["checkpoint_bytes"] = static_cast<double>(saved.bytes.size());
}
BENCHMARK(BM_RuntimeCheckpointSave)->Unit(benchmark::kMillisecond);

void BM_RuntimeCheckpointLoad(benchmark::State& state) {
    SavedRun& saved = savedRun();
    CpuWindowBackend backend;
    auto fresh = runtime(backend);
    for (auto _ : state) {
        if (!fresh->loadCheckpoint(saved.bytes)) {
            state.SkipWithError("the container was refused");
            break;
        }
    }
    state.counters["checkpoint_bytes"] = static_cast<double>(saved.bytes.size());
}
BENCHMARK(BM_RuntimeCheckpointLoad)->Unit(benchmark::kMillisecond);

}  // namespace
