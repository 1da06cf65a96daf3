#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "declaration/lexer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// At least `bytes` of circuit-language-like declarations: names, integers and decimals, strings, both
// comment forms, operators and nested braces; about one token per 5.7 bytes.
std::string syntheticSource(std::size_t bytes) {
    std::string source;
    for (int i = 0; source.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        source += "// population block " + n + "\n";
        source += "population layer_" + n + " {\n";
        source += "    neuron lif { tau_m = 20.5 ms; threshold = -55.0; reset = -70; refractory = 2 ms; }\n";
        source += "    size = " + std::to_string(64 + i % 960) + ";\n";
        source += "    label = \"layer " + n + " of the cortex model\";\n";
        source += "}\n";
        source += "/* projection from layer " + n + " to the next one */\n";
        source += "connect layer_" + n + ".out -> layer_" + std::to_string(i + 1) +
                  ".in { weight = 0.25 * gain; delay >= 1.5 ms; p != 0.125; }\n\n";
    }
    return source;
}

// The token vector is freshly allocated in every call, as in real use: at 4 MiB (about 53 MB of
// tokens) the first-touch page faults of that memory are a large share of the time; the 256 KiB
// source shows the scanner itself with warm memory.
void BM_LexerTokenize(benchmark::State& state) {
    const std::string source = syntheticSource(static_cast<std::size_t>(state.range(0)));
    std::size_t tokens = 0;
    for (auto _ : state) {
        std::vector<Token> result = Lexer(source).tokenize();
        tokens = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_LexerTokenize)->Arg(256 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Quelna
