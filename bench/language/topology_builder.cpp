#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "declaration/lexer.hpp"
#include "language/parser.hpp"
#include "language/topology_builder.hpp"

// Every allocation of the program is counted, so a benchmark can report the heap high-water mark of
// the work it times. Each block carries its size in a header of one maximal alignment.
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
std::size_t gHeapBytes = 0;
std::size_t gHeapPeak = 0;

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    gHeapBytes += size;
    gHeapPeak = std::max(gHeapPeak, gHeapBytes);
    return static_cast<char*>(block) + kHeader;
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) {
        return;
    }
    char* block = static_cast<char*>(pointer) - kHeader;
    gHeapBytes -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace Trelvik::Core::Quelna {
namespace {

// Two groups of 2000 neurons joined by one connection of the given pattern and a drawn weight: "full"
// makes 4M edges, "random" draws 4M pairs and keeps about 400k.
Program patternProgram(const std::string& pattern) {
    const std::string source =
        "neuron lif { state { v: float = 0.0; leak: float = 0.1; } }\n"
        "population layer { neurons { a: lif[2000]; b: lif[2000]; }\n"
        "  connect a -> b { pattern: " +
        pattern +
        "; weight: random(0.1); delay: 2; plasticity: pair_stdp; synapse: ampa_receptor_fast; } }\n"
        "plasticity pair_stdp { when pre { weight += 0.01 * pre; } }\n"
        "network net { use population layer as cortex; }";
    return Parser(Lexer(source).tokenize()).parseProgram();
}

// Time of one lowering, the heap it needed at its peak, and that peak per edge made.
void expandPattern(benchmark::State& state, const std::string& pattern) {
    const Program program = patternProgram(pattern);
    std::size_t peak = 0;
    std::size_t edges = 0;
    for (auto _ : state) {
        const std::size_t baseline = gHeapBytes;
        gHeapPeak = baseline;
        TopologyBuilder builder(program, 42, "");
        std::vector<std::string> warnings;
        RuntimeTopology topology = builder.buildNetwork("net", warnings);
        peak = gHeapPeak - baseline;
        edges = topology.edges.size();
        benchmark::DoNotOptimize(topology);
    }
    state.counters["edges"] = static_cast<double>(edges);
    state.counters["peak_memory"] = static_cast<double>(peak);
    state.counters["bytes_per_edge"] =
        static_cast<double>(peak) / static_cast<double>(std::max<std::size_t>(edges, 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(edges));
}

void full(benchmark::State& state) {
    expandPattern(state, "full");
}

void random(benchmark::State& state) {
    expandPattern(state, "random");
}

BENCHMARK(full)->Unit(benchmark::kMillisecond);
BENCHMARK(random)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Trelvik::Core::Quelna
