/*
 * Limits a transformer to producing one label of a fixed vocabulary and returns it as text. The
 * labels are encoded, checked for length and masked ids, and set as the request's constraint; the
 * generated tokens are decoded and looked up in the vocabulary again. The sampling policy must be
 * in the request before the constraint is built, because that step reads its mask and overwrites
 * its budget and stop ids.
 */
#include "report/bounded_report_generation.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "transformer/transformer_generation.hpp"
#include "transformer/vocabulary_constraint.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Sequences = std::vector<std::vector<std::uint32_t>>;

// Model text: a chat marker inside a label becomes its control id, a runtime-only marker is refused.
Quelna::TokenizerEncodeOptions labelEncoding(bool endToken) {
    // No begin token is added, since a label continues the prompt instead of opening a text.
    // Invalid UTF-8 is preserved here and when the result is decoded, so both directions treat
    // such bytes alike.
    return Quelna::TokenizerEncodeOptions{.addBos = 0,
                                          .addEos = static_cast<std::uint8_t>(endToken ? 1 : 0),
                                          .normalization = 0,
                                          .invalidUtf8 = Quelna::InvalidUtf8Policy::Preserve,
                                          .chatMarkers = Quelna::ChatMarkerMode::ModelText};
}

Sequences encodeLabels(const ReportContractSpec& contract, const Quelna::ITransformerTokenizer& tokenizer,
                       bool endToken) {
    Sequences encoded;
    encoded.reserve(contract.vocabulary.size());
    for (const std::string& label : contract.vocabulary) {
        encoded.push_back(tokenizer.encode(label, labelEncoding(endToken)).ids);
    }
    return encoded;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Refuses a label that could not be finished within the budget or would need a token the policy
// forbids. The length is tested first, so a label with both problems is reported as too long.
void checkAlternative(const std::vector<std::uint32_t>& alternative, std::uint32_t maxTokens,
                      const std::vector<std::uint32_t>& masked) {
    if (alternative.size() > maxTokens) {
        throw std::invalid_argument("report vocabulary label exceeds max_tokens for the bound tokenizer");
    }
    if (std::any_of(alternative.begin(), alternative.end(),
                    [&](std::uint32_t id) { return contains(masked, id); })) {
        throw std::invalid_argument("report vocabulary conflicts with the base generation token mask");
    }
}

}  // namespace

std::string generateBoundedReport(std::span<const std::uint32_t> promptTokens,
                                  Quelna::TransformerSamplingPolicy policy, const ReportContractSpec& contract,
                                  const Quelna::ITransformerTokenizer& tokenizer,
                                  Quelna::TransformerSession& session,
                                  const Quelna::TransformerGenerationBackend& backend,
                                  const Quelna::TransformerThreads& threads) {
    if (promptTokens.empty()) {
        throw std::invalid_argument("bounded report generation requires approved internal prompt tokens");
    }
    Quelna::TransformerGenerationRequest request;
    request.promptTokens.assign(promptTokens.begin(), promptTokens.end());
    request.policy = std::move(policy);
    request.backend = backend;
    request.kv.threads = threads;
    buildReportVocabularyConstraint(request, contract, tokenizer);
    return checkGeneratedReport(Quelna::generateTransformerTokens(request, session), contract, tokenizer);
}

void buildReportVocabularyConstraint(Quelna::TransformerGenerationRequest& request,
                                     const ReportContractSpec& contract,
                                     const Quelna::ITransformerTokenizer& tokenizer) {
    if (contract.maxTokens == 0 || contract.vocabulary.empty()) {
        throw std::invalid_argument("report generation requires a non-empty bounded contract");
    }
    Sequences alternatives = encodeLabels(contract, tokenizer, false);
    // Tested before any end token is added: after the second encoding an empty label would hold
    // the end token alone and no longer look empty.
    if (std::any_of(alternatives.begin(), alternatives.end(), [](const auto& ids) { return ids.empty(); })) {
        throw std::invalid_argument("report vocabulary labels must encode to at least one token");
    }
    // A label whose ids begin another's could never be told apart from it while generating.
    if (labelsHavePrefixConflict(alternatives)) {
        // With ids {5, 7} and {5, 7, 9}, the first label is complete while the second is still
        // possible. Closing both with an end token E gives {5, 7, E} and {5, 7, 9, E}, which
        // differ at the third id.
        alternatives = encodeLabels(contract, tokenizer, true);
    }
    // The final encodings are checked, so an added end token counts too: with a budget of 3, a
    // three-token label passes without it and is refused with it.
    for (const std::vector<std::uint32_t>& alternative : alternatives) {
        checkAlternative(alternative, contract.maxTokens, request.policy.maskedTokens);
    }
    request.policy.maxNewTokens = contract.maxTokens;
    request.policy.stopTokens.clear();
    request.constraint = Quelna::makeTransformerVocabularyConstraint(std::move(alternatives));
}

// Sorting a copy keeps the caller's order and makes one pass over neighbours enough. Among {5},
// {5} and {5, 7}, the equal pair fails the size test and the second {5} is found to begin {5, 7}.
bool labelsHavePrefixConflict(const std::vector<std::vector<std::uint32_t>>& sequences) {
    Sequences sorted = sequences;
    std::sort(sorted.begin(), sorted.end());
    // In lexicographic order a proper prefix sits right before the first of its extensions.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& shorter = sorted[i - 1];
        const auto& next = sorted[i];
        if (shorter.size() < next.size() && std::equal(shorter.begin(), shorter.end(), next.begin())) {
            return true;
        }
    }
    return false;
}

std::string checkGeneratedReport(const Quelna::TransformerGenerationResult& result,
                                 const ReportContractSpec& contract,
                                 const Quelna::ITransformerTokenizer& tokenizer) {
    if (result.stopReason != Quelna::TransformerStopReason::ConstraintComplete) {
        throw std::invalid_argument("report generation did not complete a declared vocabulary label");
    }
    // Skipping special ids drops the end token that closes each alternative after a prefix conflict.
    std::string text = tokenizer.decode(
        result.tokens, Quelna::TokenizerDecodeOptions{.skipSpecialTokens = 1,
                                                      .invalidUtf8 = Quelna::InvalidUtf8Policy::Preserve});
    const auto& vocabulary = contract.vocabulary;
    // The match is exact, so a tokenizer that does not give a label's text back unchanged ends in
    // this error even though the constraint completed.
    if (std::find(vocabulary.begin(), vocabulary.end(), text) == vocabulary.end()) {
        throw std::invalid_argument("generated report is outside the declared vocabulary");
    }
    return text;
}

}  // namespace Trelvik::Core::Orchestration
