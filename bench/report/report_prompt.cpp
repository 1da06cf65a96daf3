// The canonical report prompt of one 1 MiB payload: hexadecimal writing of the evidence dominates.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/report_prompt.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

void BM_CanonicalReportPrompt1MiB(benchmark::State& state) {
    constexpr std::uint64_t kBytes = 1 << 20;
    ReportContractSpec contract;
    contract.id = "summary";
    contract.inputs = {{"cortex", "state"}};
    std::vector<CommittedReportInput> inputs(1);
    inputs[0].contract = "summary";
    inputs[0].engine = "cortex";
    inputs[0].port = "state";
    // The element count must follow the byte count: 262,144 Float32 elements of 4 bytes make the
    // 1,048,576 bytes stored below.
    inputs[0].shape = {kBytes / 4};
    inputs[0].dtype = DType::Float32;
    inputs[0].bytes.resize(kBytes);
    for (std::uint64_t i = 0; i < kBytes; ++i) {
        // The cast keeps the low 8 bits, so the pattern starts 7, 138, 13; as 131 is odd, each run
        // of 256 bytes holds every byte value once.
        inputs[0].bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    for (auto _ : state) {
        std::string prompt = canonicalReportPrompt(contract, inputs);
        benchmark::DoNotOptimize(prompt.data());
    }
    // The rate counts payload bytes, not characters of the prompt.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CanonicalReportPrompt1MiB);

}  // namespace
