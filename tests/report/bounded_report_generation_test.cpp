/*
 * Checks report generation that may only end in one of a contract's declared labels. The
 * vocabulary becomes a token constraint on the request, the model generates under it, and the
 * result is accepted only if the constraint completed and the decoded text is a declared label.
 * The first tests take these steps one at a time with hand-made requests and results; the fixture
 * then runs the whole path on a small model. Labels where one begins another need an end token,
 * and that shows in the token budget, the mask check and the session's tokens.
 */
#include "report/bounded_report_generation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/report_model.hpp"
#include "support/error_text.hpp"
#include "transformer/kv_cache_step.hpp"
#include "transformer/sampling_error.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Quelna::kByteTokenizerEos;
using Reason = Quelna::TransformerStopReason;
using Ids = std::vector<std::uint32_t>;

// One token per byte, as the byte tokenizer encodes them. The texts here are ASCII, where a
// character's value is its token id.
Ids bytes(std::string_view text) {
    return Ids(text.begin(), text.end());
}

Ids withEos(std::string_view text) {
    Ids ids = bytes(text);
    ids.push_back(kByteTokenizerEos);
    return ids;
}

// A contract whose uncertain label is the first of the vocabulary, or empty when there is none.
ReportContractSpec contractOf(std::vector<std::string> vocabulary, std::uint32_t maxTokens) {
    ReportContractSpec contract;
    contract.id = std::string("c");
    contract.transformerEngine = std::string("narrator");
    // This must come before the move below, which empties the parameter; front() on an empty
    // vector would be undefined, hence the test.
    contract.uncertain = vocabulary.empty() ? std::string() : vocabulary.front();
    contract.vocabulary = std::move(vocabulary);
    contract.maxTokens = maxTokens;
    return contract;
}

// The session's real step, with `bias` added to the last row's logits: the model's favourite ids.
Quelna::TransformerGenerationBackend biased(std::map<std::uint32_t, double> bias) {
    // The bias is captured by value because the returned backend outlives this call.
    const auto step = [bias](const Quelna::TransformerTokenBatch& batch, Quelna::TransformerSession& session) {
        Quelna::TransformerStepResult result = Quelna::stepTransformerSession(batch, session, {});
        for (const auto& [id, amount] : bias) {
            // The next token is chosen from the last position of the batch, so only that row is
            // changed. The constraint still applies afterwards, and a large bias can't force a
            // disallowed token.
            result.logits.at({0, batch.width - 1, id}) += amount;
        }
        return result;
    };
    // The same step fills both places of the backend, so the bias holds from the first generated
    // token on.
    return Quelna::TransformerGenerationBackend{step, step};
}

TEST(LabelsHavePrefixConflict, HoldsOnlyForAProperPrefix) {
    EXPECT_FALSE(labelsHavePrefixConflict({}));
    EXPECT_FALSE(labelsHavePrefixConflict({bytes("yes"), bytes("no")}));
    EXPECT_TRUE(labelsHavePrefixConflict({bytes("none"), bytes("no")}));
    // The conflicting pair isn't adjacent and the longer label comes first, so comparing
    // neighbours in the given order would miss it.
    EXPECT_TRUE(labelsHavePrefixConflict({bytes("b"), bytes("none"), bytes("a"), bytes("no")}));
    // Equal labels aren't proper prefixes of each other.
    EXPECT_FALSE(labelsHavePrefixConflict({bytes("no"), bytes("no")}));
    EXPECT_FALSE(labelsHavePrefixConflict({bytes("o"), bytes("no")}));  // a suffix only
    // A shared first token is no conflict as long as neither label is the whole beginning of the
    // other.
    EXPECT_FALSE(labelsHavePrefixConflict({{1, 2}, {1, 3}, {2}}));
}

// Without a prefix conflict the labels' bytes are the alternatives; with one, every label ends with the
// end token, the label that caused none of it included.
TEST(BuildReportVocabularyConstraint, AddsTheEndTokenToEveryLabelOnlyAfterAPrefixConflict) {
    const Quelna::ByteTokenizer tokenizer;
    Quelna::TransformerGenerationRequest request;
    // Left in place, 'y' would stop "yes" after its first byte; building the constraint has to
    // clear the list.
    request.policy.stopTokens = {'y', kByteTokenizerEos};
    buildReportVocabularyConstraint(request, contractOf({"yes", "no"}, 3), tokenizer);
    EXPECT_EQ(request.policy.maxNewTokens, 3U);
    EXPECT_TRUE(request.policy.stopTokens.empty());
    // The allowed tokens come in ascending order, not in the order of the labels.
    EXPECT_EQ(request.constraint(Ids{}).allowedTokens, (Ids{'n', 'y'}));
    EXPECT_TRUE(request.constraint(bytes("no")).complete);
    EXPECT_TRUE(request.constraint(bytes("yes")).complete);

    // The same request is built again, so the new budget and constraint must replace the earlier
    // ones.
    buildReportVocabularyConstraint(request, contractOf({"no", "none"}, 5), tokenizer);
    EXPECT_EQ(request.policy.maxNewTokens, 5U);
    // After "no" the text could still become "none", so the label is finished only once the end
    // token follows.
    EXPECT_FALSE(request.constraint(bytes("no")).complete);
    EXPECT_EQ(request.constraint(bytes("no")).allowedTokens, (Ids{'n', kByteTokenizerEos}));
    EXPECT_TRUE(request.constraint(withEos("no")).complete);
    EXPECT_FALSE(request.constraint(bytes("none")).complete);
    EXPECT_TRUE(request.constraint(withEos("none")).complete);
}

TEST(BuildReportVocabularyConstraint, RefusesInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> vocabulary;
        std::uint32_t maxTokens;
        Ids masked;
        const char* message;
    };
    // Each case breaks a rule and names the message that must win. With a prefix conflict the end
    // token counts towards the length: "none" takes 4 + 1 = 5 tokens and fails a limit of 4. The
    // last case shows that checks go label by label: "toolong" is over the limit of 3, yet the
    // masked 'n' of "no" is reported first.
    const std::vector<Case> cases{
        {"max_tokens 0", {"yes"}, 0, {}, "report generation requires a non-empty bounded contract"},
        {"no labels", {}, 4, {}, "report generation requires a non-empty bounded contract"},
        {"an empty label", {"yes", ""}, 4, {}, "report vocabulary labels must encode to at least one token"},
        {"a label longer than max_tokens", {"yes", "no"}, 2, {},
         "report vocabulary label exceeds max_tokens for the bound tokenizer"},
        {"max_tokens bytes plus the end token", {"no", "none"}, 4, {},
         "report vocabulary label exceeds max_tokens for the bound tokenizer"},
        {"a masked label byte", {"yes", "no"}, 3, {7, 'o'},
         "report vocabulary conflicts with the base generation token mask"},
        {"the end token masked and needed", {"no", "none"}, 5, {kByteTokenizerEos},
         "report vocabulary conflicts with the base generation token mask"},
        {"both checks of the first label before the second", {"no", "toolong"}, 3, {'n'},
         "report vocabulary conflicts with the base generation token mask"},
    };
    const Quelna::ByteTokenizer tokenizer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quelna::TransformerGenerationRequest request;
        request.policy.maskedTokens = c.masked;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                      buildReportVocabularyConstraint(request, contractOf(c.vocabulary, c.maxTokens), tokenizer);
                  }),
                  c.message);
        // A refused contract leaves the request without a constraint.
        EXPECT_FALSE(request.constraint);
    }

    Quelna::TransformerGenerationRequest request;
    // "yes" and "no" don't conflict, so no label contains the end token and masking it does no
    // harm.
    request.policy.maskedTokens = {kByteTokenizerEos};  // not needed without a prefix conflict
    buildReportVocabularyConstraint(request, contractOf({"yes", "no"}, 3), tokenizer);
    EXPECT_TRUE(request.constraint);
    // Equal encodings are no prefix conflict; the constraint itself refuses them.
    EXPECT_EQ(errorOf<Quelna::TransformerSamplingError>([&] {
                  buildReportVocabularyConstraint(request, contractOf({"no", "no"}, 3), tokenizer);
              }),
              "vocabulary constraint alternatives must be unique");
}

// The stop reason is checked before the text: a cancelled run without tokens gives the message
// about completion, not the one about the vocabulary. A declared label isn't enough either, since
// "no" at the token budget may be a cut-off "none".
TEST(CheckGeneratedReport, AcceptsOnlyACompletedDeclaredLabel) {
    struct Case {
        const char* name;
        Reason reason;
        Ids tokens;
        const char* label;  // nullptr: a failure with `message`
        const char* message;
    };
    const std::vector<Case> cases{
        {"complete", Reason::ConstraintComplete, bytes("none"), "none", ""},
        {"the end token is dropped", Reason::ConstraintComplete, withEos("no"), "no", ""},
        {"a declared label at the token budget", Reason::MaxTokens, bytes("no"), nullptr,
         "report generation did not complete a declared vocabulary label"},
        {"a stop token", Reason::StopToken, bytes("no"), nullptr,
         "report generation did not complete a declared vocabulary label"},
        {"a full context", Reason::ContextFull, bytes("no"), nullptr,
         "report generation did not complete a declared vocabulary label"},
        {"cancelled", Reason::Cancelled, {}, nullptr,
         "report generation did not complete a declared vocabulary label"},
        {"an undeclared text", Reason::ConstraintComplete, bytes("non"), nullptr,
         "generated report is outside the declared vocabulary"},
        {"nothing generated", Reason::ConstraintComplete, {}, nullptr,
         "generated report is outside the declared vocabulary"},
    };
    const Quelna::ByteTokenizer tokenizer;
    const ReportContractSpec contract = contractOf({"no", "none"}, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quelna::TransformerGenerationResult result;
        result.tokens = c.tokens;
        result.stopReason = c.reason;
        if (c.label == nullptr) {
            EXPECT_EQ(errorOf<std::invalid_argument>([&] { checkGeneratedReport(result, contract, tokenizer); }),
                      c.message);
        } else {
            EXPECT_EQ(checkGeneratedReport(result, contract, tokenizer), c.label);
        }
    }
}

// Runs the whole generation on a small byte model. The session is a member so that a test can look
// at what was fed to it after the call, and the prompt is one so that a test can replace it.
class GenerateBoundedReport : public ::testing::Test {
protected:
    std::string generate(const ReportContractSpec& contract, Quelna::TransformerSamplingPolicy policy = {},
                         const Quelna::TransformerGenerationBackend& backend = {}) {
        // A new session for each call starts at position 0, so several calls in one test don't see
        // each other's tokens.
        session = Quelna::TransformerSession(Testing::byteReportModel(), 5);
        return generateBoundedReport(prompt, std::move(policy), contract, tokenizer, session, backend);
    }

    const Quelna::ByteTokenizer tokenizer;
    Quelna::TransformerSession session{Testing::byteReportModel(), 5};
    Ids prompt = bytes("state=busy\n");
};

// The stop ids and the budget of one token would end the label early; the contract's replace them.
TEST_F(GenerateBoundedReport, TheRealModelWritesOneWholeDeclaredLabel) {
    Quelna::TransformerSamplingPolicy policy;
    policy.stopTokens = {'y', 'n'};
    const std::string label = generate(contractOf({"yes", "no"}, 3), policy);
    EXPECT_TRUE(label == "yes" || label == "no") << label;
    // No end token is fed here, as the labels don't conflict. The prompt has 11 bytes, so the
    // position is 14 after "yes" or 13 after "no".
    EXPECT_EQ(session.position(), prompt.size() + label.size());
    EXPECT_EQ(Ids(session.inputTokens().begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                  session.inputTokens().end()),
              bytes(label));
}

// The model's favourite 'x' is masked by the constraint; among what is left its next choice wins.
TEST_F(GenerateBoundedReport, FollowsTheModelWithinTheVocabulary) {
    // The first byte decides between these labels; after 'n' or 'y' only one continuation is
    // allowed, whatever the bias.
    EXPECT_EQ(generate(contractOf({"yes", "no"}, 3), {}, biased({{'x', 200.0}, {'n', 100.0}})), "no");
    EXPECT_EQ(generate(contractOf({"yes", "no"}, 3), {}, biased({{'x', 200.0}, {'y', 100.0}})), "yes");
    // The end token is allowed only once a whole label stands, so its bias takes effect after "no"
    // and beats the 'n' that would lead to "none".
    EXPECT_EQ(generate(contractOf({"no", "none"}, 5), {}, biased({{kByteTokenizerEos, 100.0}})), "no");
    EXPECT_EQ(session.inputTokens().back(), kByteTokenizerEos);
    // The same choice after "no" goes the other way here: 'n' wins, then 'e' and the end token are
    // the only tokens left.
    EXPECT_EQ(generate(contractOf({"no", "none"}, 5), {}, biased({{'n', 100.0}})), "none");
    EXPECT_EQ(session.inputTokens().back(), kByteTokenizerEos);
}

TEST_F(GenerateBoundedReport, RefusesWhatCannotYieldADeclaredLabel) {
    const ReportContractSpec contract = contractOf({"yes", "no"}, 3);
    Quelna::TransformerSamplingPolicy masking;
    masking.maskedTokens = {'e'};
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { generate(contract, masking); }),
              "report vocabulary conflicts with the base generation token mask");
    // The refusal comes before any prompt token reaches the session.
    EXPECT_EQ(session.position(), 0U);

    prompt.clear();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { generate(contract); }),
              "bounded report generation requires approved internal prompt tokens");

    // Two positions left for labels of three: the context fills before either is complete.
    prompt = Ids(Testing::kReportModelContext - 2, 'a');
    // Both labels fit the limit of 3, so the contract passes its checks and the failure comes from
    // the stop reason after generation.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { generate(contractOf({"yes", "noo"}, 3)); }),
              "report generation did not complete a declared vocabulary label");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
