#pragma once
// The canonical report prompt of one contract's inputs (format in report_prompt_format.hpp). The same
// text is the transformer's prompt and, as bytes, the evidence an accepted proposal's hash binds to, so
// equal evidence always gives the same text byte for byte.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"
#include "report/committed_report_input.hpp"
#include "report/report_snapshot.hpp"
#include "transformer/tokenizer/transformer_tokenizer.hpp"

namespace Trelvik::Core::Orchestration {

// std::invalid_argument, checked in this order: "report prompt requires every declared input exactly
// once" (count), then per input in the given order "report prompt contains foreign or empty evidence",
// "report prompt contains an endpoint outside the contract allowlist", "report prompt contains a
// duplicate endpoint", "report prompt evidence size does not match its tensor descriptor".
std::string canonicalReportPrompt(const ReportContractSpec& contract,
                                  std::span<const CommittedReportInput> inputs);

// Time, then engine id, port id (byte-wise), then message id: true when a comes before b.
bool compareReportInputs(const CommittedReportInput& a, const CommittedReportInput& b);

// The prompt's token ids, without begin or end marks; tokenizer faults pass through.
std::vector<std::uint32_t> encodeReportPrompt(const ReportContractSpec& contract,
                                              std::span<const CommittedReportInput> inputs,
                                              const Quelna::ITransformerTokenizer& tokenizer);

std::vector<std::uint8_t> reportPromptBytes(const ReportContractSpec& contract,
                                            const ReportSnapshot& snapshot);

}  // namespace Trelvik::Core::Orchestration
