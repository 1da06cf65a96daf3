#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "declaration/lexer.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// At least `bytes` of circuit source mixing every top-level grammar the parser knows: neuron types
// with statements, expressions and numeric parameters, plasticity, competition, chemistry, explicit
// requirements and runtime-2 blocks with nested fields.
std::string circuitSource(std::size_t bytes) {
    std::string source = "quelna \"0.4\";\nruntime \"jorv\";\nseed 42;\n";
    for (int i = 0; source.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        source += "requires capability stdp version 1;\n";
        source += "neuron lif_" + n + " {\n";
        source += "  state { v: float = 0.0; u: float = 1.5; active: bool = true; }\n";
        source += "  input drive = sum(weighted);\n";
        source += "  output { v = v * 0.9 + drive - u / 2; emit_spike(v, " + n + "); }\n";
        source += "  emit v;\n";
        source += "  fire when v >= theta.high and not refractory_flag;\n";
        source += "  on fire { v = 0; u += 0.25; }\n";
        source += "  decay u by 0.05 * (1 - active);\n";
        source += "  tau_m = 20 ms; threshold = -55.0; refractory 2 ms; hazard { beta 0.5; scale 1; }\n";
        source += "}\n";
        source += "plasticity rule_" + n + " {\n";
        source += "  when pre and post { w += a_plus * trace.pre; }\n";
        source += "  limit w between -1 and 1;\n";
        source += "  tau_pre = 20 ms; a_plus 0.01; a_minus 0.012;\n";
        source += "}\n";
        source += "competition race_" + n + " {\n";
        source += "  participants { left_" + n + "; right_" + n + "; }\n";
        source += "  winner takes max(score + bias * 2);\n";
        source += "  on winner { boost left_" + n + " by 0.5; suppress others by 0.25; gain *= 1.1; }\n";
        source += "  every 10 ticks; selector: argmax;\n";
        source += "}\n";
        source += "chemistry { dopamine: level = 0.5; serotonin: level; }\n";
        source += "oscillator theta_" + n + " { frequency = 8.0; phase { offset 0.25; jitter none; } }\n";
        source += "recorder trace_" + n + " { target \"layer_" + n + "\"; every 1 ms; }\n";
    }
    return source;
}

// Tokenizing and parsing, as every caller compiles a declaration; the goal is well under 100 ms for
// 1 MiB.
void BM_ParseCircuitSource(benchmark::State& state) {
    const std::string source = circuitSource(static_cast<std::size_t>(state.range(0)));
    std::size_t tokens = 0;
    std::size_t neurons = 0;
    try {
        tokens = Lexer(source).tokenize().size();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    for (auto _ : state) {
        Program program = Parser(Lexer(source).tokenize()).parseProgram();
        neurons = program.neurons.size();
        benchmark::DoNotOptimize(program.requirements.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["neurons"] = static_cast<double>(neurons);
}
BENCHMARK(BM_ParseCircuitSource)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Quelna
