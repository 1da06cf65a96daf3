/*
 * Checks the order in which generateTransformerReport refuses bad arguments, and that equal inputs
 * give equal labels. PrefixTokenizer cuts the prompt to a chosen length, so narrator() sets the
 * prompt size and contract() the completion bound, whatever the prompt's wording. The case table
 * combines these two numbers with a missing model or tokenizer, missing inputs and a contract
 * bound to another engine.
 */
#include "report/transformer_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/report_fixtures.hpp"
#include "report/report_model.hpp"
#include "support/error_text.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;

// The byte tokenizer reading at most `limit` bytes of a text: a report prompt (always longer) encodes to
// exactly `limit` ids, the short labels to their bytes.
class PrefixTokenizer final : public Quelna::ITransformerTokenizer {
public:
    explicit PrefixTokenizer(std::size_t limit) : limit_(limit) {}

    Quelna::TokenizerEncoding encode(std::string_view text,
                                     const Quelna::TokenizerEncodeOptions& options) const override {
        // substr stops at the end of the text, so a label shorter than the limit is encoded whole.
        return bytes_.encode(text.substr(0, limit_), options);
    }
    std::string decode(std::span<const std::uint32_t> ids,
                       const Quelna::TokenizerDecodeOptions& options) const override {
        return bytes_.decode(ids, options);
    }
    Quelna::TokenizerDescriptor descriptor() const override { return bytes_.descriptor(); }

private:
    Quelna::ByteTokenizer bytes_;
    std::size_t limit_;
};

const Id<EngineTag> kNarrator{"narrator"};

ReportContractSpec contract(std::uint32_t maxTokens) {
    ReportContractSpec c;
    c.id = std::string("c");
    c.transformerEngine = kNarrator.value();
    c.inputs = {{"cortex", "state"}};
    c.vocabulary = {"yes", "no"};
    // The uncertain label is itself in the vocabulary, so yes and no are the two answers a
    // successful case accepts.
    c.uncertain = std::string("no");
    c.maxTokens = maxTokens;
    return c;
}

const std::vector<CommittedReportInput> kInputs{Testing::reportInput("c", "cortex", "state", 5, {1, 1})};

ReportTransformer narrator(std::size_t promptIds) {
    return ReportTransformer{Testing::byteReportModel(), std::make_shared<PrefixTokenizer>(promptIds), 7};
}

// The context is 64: a prompt of P ids leaves room for max_tokens M only while P + M <= 64.
TEST(GenerateTransformerReport, RefusesInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        ReportTransformer transformer;
        ReportContractSpec contract;
        std::vector<CommittedReportInput> inputs;
        const char* message;  // nullptr: a declared label
    };
    // Used once with no inputs and once with kInputs. The first gets the encoder's message and the
    // second the binding's, which fixes the order of those two checks.
    ReportContractSpec elsewhere = contract(4);
    elsewhere.transformerEngine = std::string("critic");
    // 60 + 4 = 64 just fits, while 60 + 5 = 65 does not. For P 65, an unsigned 64 - 65 would wrap
    // to a huge remaining room and let the prompt through. For P 64 and M 0 the sum fits, so the
    // separate check for an empty bound has to answer.
    const std::vector<Case> cases{
        {"no tokenizer", {Testing::byteReportModel(), nullptr, 7}, contract(4), kInputs,
         "report transformer/tokenizer is not prepared"},
        {"no model", {nullptr, std::make_shared<Quelna::ByteTokenizer>(), 7}, contract(4), kInputs,
         "report transformer/tokenizer is not prepared"},
        {"the encoder's fault before the binding", narrator(60), elsewhere, {},
         "report prompt requires every declared input exactly once"},
        {"another transformer's contract", narrator(60), elsewhere, kInputs,
         "report contract is bound to a different transformer"},
        {"P 60, M 4", narrator(60), contract(4), kInputs, nullptr},
        {"P 60, M 5", narrator(60), contract(5), kInputs,
         "report prompt and bounded completion exceed transformer context"},
        {"P 65 past the context, C - P not wrapped", narrator(65), contract(4), kInputs,
         "report prompt and bounded completion exceed transformer context"},
        {"P 64, M 0 fits, but bounds nothing", narrator(64), contract(0), kInputs,
         "report generation requires a non-empty bounded contract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message != nullptr) {
            EXPECT_EQ(errorOf<std::invalid_argument>(
                          [&] { generateTransformerReport(kNarrator, c.transformer, c.contract, c.inputs); }),
                      c.message);
            continue;
        }
        const std::string label = generateTransformerReport(kNarrator, c.transformer, c.contract, c.inputs);
        EXPECT_TRUE(label == "yes" || label == "no") << label;
    }
}

// Each report starts from position 0 and the engine's seed, so nothing of an earlier one leaks in.
TEST(GenerateTransformerReport, EqualEvidenceGivesOneLabel) {
    const ReportTransformer transformer = narrator(60);
    const std::vector<CommittedReportInput> inputs{Testing::reportInput("c", "cortex", "state", 5, {1, 1})};
    // 60 + 3 = 63 stays inside the context. Both calls share one transformer object, so state left
    // in its model by the first could change the second label.
    const ReportContractSpec bounded = contract(3);
    const std::string first = generateTransformerReport(kNarrator, transformer, bounded, inputs);
    EXPECT_EQ(generateTransformerReport(kNarrator, transformer, bounded, inputs), first);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
