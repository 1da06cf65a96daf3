// portableExp, portableLog and portableSin in ns per call, each next to the platform library's routine
// over the same arguments.

#include "jorv/kernel/portable_math.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace Trelvik::Core::Jorv {
namespace {

// Draws a table of random arguments before the timed loop, then callOver walks it with one call
// per iteration, so the time per iteration is the time per call plus a small loop and load cost.
// The seed is fixed, so two benchmarks that pass the same bounds run over identical tables.
constexpr std::size_t kArguments = 4096;  // a power of two, so the index wraps with a mask

std::vector<double> argumentsIn(double lo, double hi) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> in(lo, hi);
    std::vector<double> values(kArguments);
    for (double& v : values) {
        v = in(random);
    }
    return values;
}

template <double (*Function)(double)>
void callOver(benchmark::State& state, const std::vector<double>& arguments) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Function(arguments[i++ & (kArguments - 1)]));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// std::exp is overloaded; this wrapper and the two below give callOver one plain double(double)
// function to take as its template argument.
double libraryExp(double x) {
    return std::exp(x);
}
double libraryLog(double x) {
    return std::log(x);
}
double librarySin(double x) {
    return std::sin(x);
}

void BM_PortableExp(benchmark::State& state) {
    // Results stay finite and normal over this range: e^700 is about 1e304 and e^-700 about
    // 1e-304.
    callOver<portableExp>(state, argumentsIn(-700.0, 700.0));
}
void BM_LibraryExp(benchmark::State& state) {
    callOver<libraryExp>(state, argumentsIn(-700.0, 700.0));
}
void BM_PortableLog(benchmark::State& state) {
    callOver<portableLog>(state, argumentsIn(1e-6, 1e6));
}
void BM_LibraryLog(benchmark::State& state) {
    callOver<libraryLog>(state, argumentsIn(1e-6, 1e6));
}
void BM_PortableSin(benchmark::State& state) {
    // About 1,600 periods on each side of zero.
    callOver<portableSin>(state, argumentsIn(-1e4, 1e4));
}
void BM_LibrarySin(benchmark::State& state) {
    callOver<librarySin>(state, argumentsIn(-1e4, 1e4));
}

BENCHMARK(BM_PortableExp);
BENCHMARK(BM_LibraryExp);
BENCHMARK(BM_PortableLog);
BENCHMARK(BM_LibraryLog);
BENCHMARK(BM_PortableSin);
BENCHMARK(BM_LibrarySin);

}  // namespace
}  // namespace Trelvik::Core::Jorv
