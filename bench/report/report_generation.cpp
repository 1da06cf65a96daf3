// A report on a model of the stories15M shape (random binary32 weights, context widened to 1024): a
// 600-id canonical prompt and two labels of 4 bytes, max_tokens 4. Against it, the same prompt's prefill
// plus 4 greedy tokens without any constraint: what the vocabulary constraint and the prompt encoding add.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../transformer/stories15m_shape.hpp"
#include "report/report_prompt.hpp"
#include "report/transformer_report.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/transformer_generation.hpp"

namespace {

using namespace Trelvik::Core;
using Orchestration::CommittedReportInput;
using Orchestration::ReportContractSpec;

constexpr std::size_t kPromptIds = 600;
constexpr std::uint32_t kMaxTokens = 4;

const Orchestration::ReportTransformer& transformer() {
    static const Orchestration::ReportTransformer shared = [] {
        Quelna::TransformerSpec spec = Quelna::Bench::stories15MShape();
        spec.context = 1024;
        auto model = std::make_shared<const Quelna::TransformerModel>(
            spec, Quelna::Bench::stories15MWeights(spec, false), std::nullopt, std::nullopt);
        model->packedWeights();  // packed once, before any timing
        return Orchestration::ReportTransformer{model, std::make_shared<Quelna::ByteTokenizer>(), 1};
    }();
    return shared;
}

ReportContractSpec contract() {
    ReportContractSpec c;
    c.id = "summary";
    c.transformerEngine = "narrator";
    c.inputs = {{"cortex", "state"}};
    c.vocabulary = {"calm", "busy"};
    c.uncertain = "calm";
    c.maxTokens = kMaxTokens;
    return c;
}

// One uint8 input whose payload makes the byte-encoded prompt exactly kPromptIds long: every payload
// byte adds two hex digits, and the hash's parity evens out the rest.
std::vector<CommittedReportInput> inputsOfPromptLength(const ReportContractSpec& c) {
    std::vector<CommittedReportInput> inputs(1);
    CommittedReportInput& input = inputs[0];
    input.contract = c.id;
    input.engine = "cortex";
    input.port = "state";
    input.dtype = Orchestration::DType::UInt8;
    input.messageId = {1, 1};
    for (std::uint64_t hash : {1ULL, 10ULL}) {
        input.payloadHash = hash;
        for (std::size_t n = 1; n < kPromptIds; ++n) {
            input.shape = {n};
            input.bytes.assign(n, static_cast<std::uint8_t>(n));
            if (Orchestration::canonicalReportPrompt(c, inputs).size() == kPromptIds) {
                return inputs;
            }
        }
    }
    return {};
}

void BM_ReportGenerationStories15MShape(benchmark::State& state) {
    const ReportContractSpec c = contract();
    const std::vector<CommittedReportInput> inputs = inputsOfPromptLength(c);
    const Orchestration::Id<Orchestration::EngineTag> engine("narrator");
    transformer();
    if (inputs.empty()) {
        state.SkipWithError("no payload gives the prompt length");
        return;
    }
    for (auto _ : state) {
        std::string label = Orchestration::generateTransformerReport(engine, transformer(), c, inputs);
        benchmark::DoNotOptimize(label.data());
    }
    state.SetItemsProcessed(state.iterations() * kMaxTokens);
}
BENCHMARK(BM_ReportGenerationStories15MShape)->Unit(benchmark::kMillisecond);

void BM_PrefillGreedyDecodeStories15MShape(benchmark::State& state) {
    const ReportContractSpec c = contract();
    const std::vector<CommittedReportInput> inputs = inputsOfPromptLength(c);
    if (inputs.empty()) {
        state.SkipWithError("no payload gives the prompt length");
        return;
    }
    Quelna::TransformerGenerationRequest request;
    request.promptTokens = Orchestration::encodeReportPrompt(c, inputs, *transformer().tokenizer);
    request.policy.maxNewTokens = kMaxTokens;
    for (auto _ : state) {
        Quelna::TransformerSession session(transformer().model, 1);
        const Quelna::TransformerGenerationResult result = Quelna::generateTransformerTokens(request, session);
        if (result.tokens.size() != kMaxTokens) {
            state.SkipWithError("generation stopped early");
            return;
        }
        benchmark::DoNotOptimize(result.finalLogits.data());
    }
    state.SetItemsProcessed(state.iterations() * kMaxTokens);
}
BENCHMARK(BM_PrefillGreedyDecodeStories15MShape)->Unit(benchmark::kMillisecond);

}  // namespace
