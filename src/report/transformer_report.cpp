#include "report/transformer_report.hpp"

#include <stdexcept>
#include <vector>

#include "report/bounded_report_generation.hpp"
#include "report/report_prompt.hpp"
#include "transformer/transformer_session.hpp"

namespace Trelvik::Core::Orchestration {

std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportTransformer& transformer,
                                      const ReportContractSpec& contract,
                                      std::span<const CommittedReportInput> inputs,
                                      const Quelna::TransformerThreads& threads) {
    if (!transformer.model || !transformer.tokenizer) {
        throw std::invalid_argument("report transformer/tokenizer is not prepared");
    }
    const Quelna::ITransformerTokenizer& tokenizer = *transformer.tokenizer;
    // Encoding comes first, so faults of the evidence and the encoder are reported before the binding.
    const std::vector<std::uint32_t> prompt = encodeReportPrompt(contract, inputs, tokenizer);
    if (contract.transformerEngine != engine.value()) {
        throw std::invalid_argument("report contract is bound to a different transformer");
    }
    const std::uint64_t context = transformer.model->spec().context;
    if (prompt.size() > context || context - prompt.size() < contract.maxTokens) {
        throw std::invalid_argument("report prompt and bounded completion exceed transformer context");
    }
    Quelna::TransformerSession session(transformer.model, transformer.seed);
    // The one report policy: greedy without stop or masked ids, and the session's own step; bounded
    // generation sets the token budget to max_tokens.
    return generateBoundedReport(prompt, Quelna::TransformerSamplingPolicy{}, contract, tokenizer, session,
                                 Quelna::TransformerGenerationBackend{}, threads);
}

}  // namespace Trelvik::Core::Orchestration
