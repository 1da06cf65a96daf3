#pragma once
// Generation of one report label inside the contract's closed vocabulary: every label is encoded with the
// engine's tokenizer, the encodings become the only sequences the generation loop may produce, and the
// result must decode back to a declared label. When one label's encoding begins another's, every label
// is encoded again with the end token, so each alternative ends where the label does.
//
// All checks raise std::invalid_argument; tokenizer, constraint and generation faults pass through
// unchanged. Nothing is kept between calls; the session is the caller's and is advanced by the call.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"
#include "transformer/generation_request.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"
#include "transformer/transformer_session.hpp"
#include "transformer/transformer_threads.hpp"

namespace Trelvik::Core::Orchestration {

// "bounded report generation requires approved internal prompt tokens" for an empty prompt, then the
// faults of buildReportVocabularyConstraint, the generation loop and checkGeneratedReport. The policy's
// token budget and stop ids are replaced by the contract's; its mask stays in force.
std::string generateBoundedReport(std::span<const std::uint32_t> promptTokens,
                                  Quelna::TransformerSamplingPolicy policy, const ReportContractSpec& contract,
                                  const Quelna::ITransformerTokenizer& tokenizer,
                                  Quelna::TransformerSession& session,
                                  const Quelna::TransformerGenerationBackend& backend,
                                  const Quelna::TransformerThreads& threads = {});

// Sets the request's constraint to the labels' encodings, in vocabulary order, its token budget to the
// contract's max_tokens, and clears its stop ids. "report generation requires a non-empty bounded
// contract", "report vocabulary labels must encode to at least one token", then per label "report
// vocabulary label exceeds max_tokens for the bound tokenizer" and "report vocabulary conflicts with
// the base generation token mask".
void buildReportVocabularyConstraint(Quelna::TransformerGenerationRequest& request,
                                     const ReportContractSpec& contract,
                                     const Quelna::ITransformerTokenizer& tokenizer);

// True when one sequence is a proper prefix of another; equal sequences are no conflict.
bool labelsHavePrefixConflict(const std::vector<std::vector<std::uint32_t>>& sequences);

// The declared label the result's generated ids spell, special ids dropped: "report generation did not
// complete a declared vocabulary label" unless the constraint completed, then "generated report is outside
// the declared vocabulary".
std::string checkGeneratedReport(const Quelna::TransformerGenerationResult& result,
                                 const ReportContractSpec& contract,
                                 const Quelna::ITransformerTokenizer& tokenizer);

}  // namespace Trelvik::Core::Orchestration
