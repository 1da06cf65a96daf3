/*
 * Measures how fast circuit source text is tokenized and parsed. A generator repeats a numbered
 * block of declarations until the text reaches the size asked for, and the benchmark tokenizes
 * that text once beforehand to count its tokens and to report lexer errors. Each timed iteration
 * then runs lexer and parser from scratch on the same string and drops the resulting program.
 * Throughput is computed from the real text length, with the token and neuron counts reported
 * beside it. No semantic analysis takes place here.
 */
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
// requirements, runtime-2 blocks with nested fields, scopes with their behaviour blocks, constructs,
// controllers, sources, stimuli and experiments with sweeps.
std::string circuitSource(std::size_t bytes) {
    std::string source = "quelna \"0.4\";\nruntime \"jorv\";\nseed 42;\n";
    // The size is checked only before a block begins, so the last block is finished even when it
    // passes the target, and the text never ends inside a declaration. With 100 bytes asked for,
    // the 39-byte header lets round 0 start, that round writes well over 100 bytes, and the loop
    // stops after it. With 0 bytes only the header comes back.
    for (int i = 0; source.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        // Carries no round number, so later rounds repeat it word for word, as they do the
        // chemistry block; the other declarations take the number as a suffix to keep their names
        // distinct.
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
        source += "module cortex_" + n + " {\n";
        source += "  neurons { e: lif_" + n + "[80]; i: lif_" + n + "[20]; }\n";
        source += "  connect e -> i { pattern: full; weight: random(0.1, 0.3); delay: 2; plasticity: rule_" +
                  n + "; }\n";
        source += "  ignition { score = mean(e.rate); threshold = 0.4; window = 5; }\n";
        source += "  focus { mode: poisson(20); max_steps: 50; suppress others by 0.5; }\n";
        source += "  growth { prune when w < 0.01; grow rate: 0.05; protect sensory; max_degree 16; }\n";
        source +=
            "  learning { rule: stdp; rate: 0.01; } publish out_" + n + ": signal; subscribe { cue; }\n";
        source += "}\n";
        source += "construct gate_" + n + " {\n";
        source += "  parameter width: int = 8; interface { input in; output out; }\n";
        source += "  neurons { g: lif_" + n + "[width]; } expose { g -> in; g[0] -> out; }\n";
        source += "}\n";
        source += "controller router_" + n + " {\n";
        source += "  interface { observe ctx[16]; control select route[4] top 2; }\n";
        source += "  training { target: labels[4]; owns: internal learnable; }\n";
        source += "}\n";
        source += "network net_" + n + " {\n";
        // The module, construct, controller and competition named in this network end in the same
        // number as those written above it, so a network refers only to declarations of its own
        // round.
        source += "  use module cortex_" + n + " as c; use construct gate_" + n + "(width = 16) as g;\n";
        source += "  use controller router_" + n + " as r; bind c.e -> g.g; control g.g with r.ctx;\n";
        source += "  compete race_" + n + " every 10 ticks; output signal from c.e as y;\n";
        source += "}\n";
        source += "stimulus tone_" + n + " { quiet from 0 ms to 100 ms; tone from 100 ms to 300 ms; }\n";
        source += "experiment probe_" + n + " {\n";
        source += "  hypothesis: h; stimulus: tone_" + n + "; fork at 50 ms; trials: 4;\n";
        source +=
            "  branches { base { } cut { silence(c.e) at 100 ms; scale(c.i, 0.5) from 1 ms to 2 ms; } }\n";
        source += "  controls { match rate tolerance 5 percent; } metrics { latency; }\n";
        source += "  sweep { gain: linspace(0.1, 0.7, 4); delay: [1 ms, 2 ms]; seeds: 3; }\n";
        source += "}\n";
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
    // The program is built and destroyed within the iteration, so its teardown counts in the time
    // as well. The neuron count comes out the same in every iteration because the input never
    // changes.
    for (auto _ : state) {
        Program program = Parser(Lexer(source).tokenize()).parseProgram();
        neurons = program.neurons.size();
        benchmark::DoNotOptimize(program.requirements.data());
    }
    // Uses the length of the generated text, which can exceed the requested 1,048,576 bytes by
    // part of a block.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["neurons"] = static_cast<double>(neurons);
}
BENCHMARK(BM_ParseCircuitSource)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Quelna
