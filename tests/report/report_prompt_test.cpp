/*
 * Pins the exact text of the canonical prompt, the order of its evidence lines and the faults that
 * refuse it. The text must not depend on the order in which evidence is passed, because the
 * evidence hash of a proposal is taken over these bytes. The last test follows the text through
 * the tokenizer and through reportPromptBytes and expects the same values from both.
 */
#include "report/report_prompt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Testing::reportInput;

ReportContractSpec contractOver(std::vector<EndpointSpec> inputs) {
    ReportContractSpec contract;
    contract.id = std::string("c");
    contract.transformerEngine = "narrator";
    contract.inputs = std::move(inputs);
    contract.vocabulary = {"yes", "no"};
    contract.uncertain = "no";
    return contract;
}

// j.out at -5 as the Part's example line, a.p later although "a" sorts first.
std::vector<CommittedReportInput> twoInputs() {
    CommittedReportInput j = reportInput("c", "j", "out", -5, {1, 1});
    j.dtype = DType::UInt8;
    j.payloadHash = 7;
    j.bytes = {0x0a, 0xff};
    CommittedReportInput a = reportInput("c", "a", "p", 3, {1, 2});
    a.shape = {1, 1};
    // The largest 64-bit value exposes a hash printed as signed, which would read -1.
    a.payloadHash = UINT64_MAX;
    a.bytes = {0x00, 0x00, 0x80, 0x3f};
    return {a, j};
}

std::vector<std::string> inputLines(const std::string& prompt) {
    std::vector<std::string> lines;
    std::istringstream stream(prompt);
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with("input=")) {
            lines.push_back(line.substr(0, line.find(' ')));
        }
    }
    return lines;
}

TEST(CanonicalReportPrompt, WritesTheWholeTextInItsCanonicalForm) {
    const std::string prompt = canonicalReportPrompt(contractOver({{"j", "out"}, {"a", "p"}}), twoInputs());
    // Bytes are written as two lower-case hex digits each, in memory order, and the last line ends
    // with a newline too.
    EXPECT_EQ(prompt,
              "quelna-report-prompt-canonical-v1\n"
              "contract=c\n"
              "input=j.out time=-5 dtype=1 shape=2 hash=7 bytes=0aff\n"
              "input=a.p time=3 dtype=6 shape=1,1 hash=18446744073709551615 bytes=0000803f\n");
}

TEST(CanonicalReportPrompt, OrdersByTimeThenEngineThenPort) {
    // Declaration order and passing order both differ from the expected one, so neither can
    // satisfy the test. z.q comes first by its time 4; among those at 5, engine a goes before b,
    // and port y before z.
    const ReportContractSpec contract = contractOver({{"b", "x"}, {"a", "z"}, {"a", "y"}, {"z", "q"}});
    const std::vector<CommittedReportInput> inputs{
        reportInput("c", "b", "x", 5, {1, 1}),
        reportInput("c", "a", "z", 5, {1, 2}),
        reportInput("c", "a", "y", 5, {1, 3}),
        reportInput("c", "z", "q", 4, {1, 4}),
    };
    EXPECT_EQ(inputLines(canonicalReportPrompt(contract, inputs)),
              (std::vector<std::string>{"input=z.q", "input=a.y", "input=a.z", "input=b.x"}));

    // The copy differs in message id alone, so the id breaks the tie. The last check compares an
    // input with itself, because sorting needs a strict order in which nothing precedes itself.
    CommittedReportInput later = inputs[0];
    later.messageId = {1, 9};
    EXPECT_TRUE(compareReportInputs(inputs[0], later));
    EXPECT_FALSE(compareReportInputs(later, inputs[0]));
    EXPECT_FALSE(compareReportInputs(later, later));
}

TEST(CanonicalReportPrompt, RefusesBadEvidenceInCheckOrder) {
    const ReportContractSpec two = contractOver({{"j", "out"}, {"a", "p"}});
    struct Case {
        const char* name;
        std::function<void(std::vector<CommittedReportInput>&)> spoil;
        const char* message;
    };
    // The first row has two faults, empty bytes and an unknown port, and its message shows which
    // check runs first. float32 [2, 3] needs 24 bytes, so 23 is refused. An empty shape would
    // multiply out to one element, matching the 4 bytes present, yet it is refused as well. The
    // duplicate also leaves j.out missing, but is reported as a duplicate.
    const std::vector<Case> cases{
        {"empty bytes on a foreign endpoint",
         [](auto& in) {
             in[0].port = "elsewhere";
             in[0].bytes.clear();
         },
         "report prompt contains foreign or empty evidence"},
        {"another contract", [](auto& in) { in[1].contract = std::string("d"); },
         "report prompt contains foreign or empty evidence"},
        {"endpoint outside the allowlist", [](auto& in) { in[0].port = "elsewhere"; },
         "report prompt contains an endpoint outside the contract allowlist"},
        {"23 bytes for float32 [2, 3]",
         [](auto& in) {
             in[0].shape = {2, 3};
             in[0].bytes.assign(23, 0);
         },
         "report prompt evidence size does not match its tensor descriptor"},
        {"empty shape", [](auto& in) { in[0].shape.clear(); },
         "report prompt evidence size does not match its tensor descriptor"},
        {"duplicate endpoint", [](auto& in) { in[1] = in[0]; },
         "report prompt contains a duplicate endpoint"},
        {"one input of two", [](auto& in) { in.pop_back(); },
         "report prompt requires every declared input exactly once"},
        {"no input", [](auto& in) { in.clear(); },
         "report prompt requires every declared input exactly once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CommittedReportInput> inputs = twoInputs();
        c.spoil(inputs);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { canonicalReportPrompt(two, inputs); }), c.message);
    }
}

TEST(CanonicalReportPrompt, EncodesToOneByteTokenPerCharacter) {
    const ReportContractSpec contract = contractOver({{"j", "out"}, {"a", "p"}});
    const std::string prompt = canonicalReportPrompt(contract, twoInputs());
    const std::vector<std::uint32_t> ids = encodeReportPrompt(contract, twoInputs(), Quelna::ByteTokenizer{});
    // The prompt is plain ASCII, so converting char to a wider unsigned type keeps the value.
    // Equal lengths also mean that no start or end token is added.
    EXPECT_EQ(ids, std::vector<std::uint32_t>(prompt.begin(), prompt.end()));

    const ReportSnapshot snapshot{"c", 3, -5, twoInputs()};
    EXPECT_EQ(reportPromptBytes(contract, snapshot), std::vector<std::uint8_t>(prompt.begin(), prompt.end()));
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
