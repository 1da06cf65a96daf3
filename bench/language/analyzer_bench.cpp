#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <string>

#include "declaration/lexer.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

std::string groupName(int index) {
    std::string name = "g";
    name += std::to_string(index);
    return name;
}

// One module of `groups` neuron groups and `connections` connections, half of them into a nested
// instance (two levels down), every tenth with a gate, plus a clamp per group on a channel a source
// publishes: every endpoint resolves, and the descents meet the same inner declarations again and again.
std::string moduleSource(int groups, int connections) {
    std::string source =
        "neuron lif { }\nsource feed { publish drive: signal; }\nmodule leaf { neurons { out: lif[4]; } }\n";
    source += "module relay { neurons { hub: lif[4]; } use module leaf as tip; }\n";
    source += "module cortex {\n  neurons {";
    for (int g = 0; g < groups; ++g) {
        source += ' ';
        source += groupName(g);
        source += ": lif[8];";
    }
    source += " }\n  use module relay as r;\n";
    for (int c = 0; c < connections; ++c) {
        const std::string from = groupName(c % groups);
        const std::string to = c % 2 == 0 ? groupName((c * 7 + 3) % groups) : std::string("r.tip.out");
        source += "  connect ";
        source += from;
        source += " -> ";
        source += to;
        source += " { weight: 0.1;";
        if (c % 10 == 0) {
            source += " gate: r.hub;";
        }
        source += " }\n";
    }
    for (int g = 0; g < groups; ++g) {
        source += "  clamp ";
        source += groupName(g);
        source += " to drive;\n";
    }
    source += "}\n";
    return source;
}

// The analysis of one compile, without the parse; the goal is milliseconds for 10,000 connections over
// 1,000 groups.
void BM_AnalyzeModule(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    const int connections = static_cast<int>(state.range(1));
    Program program;
    try {
        program = Parser(Lexer(moduleSource(groups, connections)).tokenize()).parseProgram();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    AnalysisResult result;
    for (auto _ : state) {
        result = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        benchmark::DoNotOptimize(result.errors.data());
    }
    if (!result.errors.empty()) {
        state.SkipWithError(result.errors.front().c_str());
        return;
    }
    state.counters["endpoints"] = static_cast<double>(result.resolvedEndpoints);
    state.counters["endpoints_per_second"] = benchmark::Counter(
        static_cast<double>(result.resolvedEndpoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnalyzeModule)->Args({1000, 10000})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Quelna
