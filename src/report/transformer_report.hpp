#pragma once
// A report written by a transformer engine: the canonical prompt of the contract's committed inputs,
// encoded with the engine's tokenizer, drives bounded generation on a fresh session of the engine's
// model. Greedy choice and a session that always starts at position 0 from the engine's seed make every
// report a pure function of the engine and its evidence: equal inputs give the same label.
//
// The transformer resolver owns the engines' models and tokenizers and hands them in per call; nothing
// is kept once the call returns.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orchestration/id.hpp"
#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"
#include "transformer/transformer_model.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Orchestration {

// What a report needs of one prepared transformer engine; a pointer stays null when the engine has no
// such part (an engine without a tokenizer component has no tokenizer).
struct ReportTransformer {
    std::shared_ptr<const Quelna::TransformerModel> model;
    std::shared_ptr<const Quelna::ITransformerTokenizer> tokenizer;
    std::uint64_t seed = 1;
};

// std::invalid_argument, in this order: "report transformer/tokenizer is not prepared" without a model
// or tokenizer; the prompt encoder's faults; "report contract is bound to a different transformer" when
// the contract names another engine; "report prompt and bounded completion exceed transformer context"
// unless the prompt and max_tokens more ids fit the model's context; then the faults of bounded
// generation. The generation's steps use the given threads, which change no bit.
std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportTransformer& transformer,
                                      const ReportContractSpec& contract,
                                      std::span<const CommittedReportInput> inputs,
                                      const Quelna::TransformerThreads& threads = {});

}  // namespace Trelvik::Core::Orchestration
