/*
 * Checks the parser that turns JSON text into a CognitiveProposal and the writer that turns one
 * back into canonical JSON. The refusal tests start from a valid proposal, spoil it, send it
 * through text and compare the error message, so they also fix which rule wins when several are
 * broken. The last test sends proposals through the writer and then the parser and expects equal
 * values back. The expected wording is part of the contract here: rewording a message or
 * reordering the checks fails these tests.
 */
#include "report/cognitive_proposal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using nlohmann::json;

// Has the shape of a hex SHA-256 digest, 64 lowercase characters. No evidence bytes are handed to
// the parser, so shape is what these tests can check.
const std::string kHash(64, 'a');
// The largest time that fits, used where subtracting the two times would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Valid against the summary contract and its return (ttl 1000).
json validProposal() {
    // The expiry is 100 + 1000 = 1100, so moving one of the two times alone breaks the ttl rule.
    return {{"confidence", 0.75},         {"evidence_hash", kHash},   {"expires_at", 1100}, {"label", "yes"},
            {"proposal_id", "summary-1"}, {"source_state_time", 100}, {"task", "steer"}};
}

// Turns the outcome into text: the exception's message, or "<no error>" when the parse succeeds.
// Accepting and refusing cases can therefore share one table.
std::string parseFailure(const std::string& text) {
    return errorOf<std::invalid_argument>(
        [&] { parseProposalJson(text, Testing::summaryContract(), Testing::summaryReturn()); });
}

// Cases with several faults pin the order of the checks; the others break one rule or sit just on
// the accepted side of a limit.
TEST(ParseProposalJson, RefusesEachBrokenRuleWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases{
        {"missing task and confidence, one extra key",
         [](json& p) {
             // Two fields are missing and "aaa" sorts before both. The expected message still
             // names 'confidence', so missing fields are reported ahead of undeclared ones, and
             // 'confidence' ahead of 'task'.
             p.erase("task");
             p.erase("confidence");
             p["aaa"] = 1;
         },
         "cognitive proposal is missing required field 'confidence'"},
        {"extra key", [](json& p) { p["extra"] = 1; },
         "cognitive proposal contains undeclared field 'extra'"},
        {"proposal_id first of the non-strings",
         [](json& p) {
             // With all four text fields wrong, proposal_id is reported. The next two cases repair
             // one field at a time and so pin the rest of the order: task, label, evidence_hash.
             p["evidence_hash"] = 1;
             p["label"] = 1;
             p["task"] = 1;
             p["proposal_id"] = 1;
         },
         "proposal_id must be a string"},
        {"task before label",
         [](json& p) {
             p["evidence_hash"] = 1;
             p["label"] = 1;
             p["task"] = json::array();
         },
         "task must be a string"},
        {"label before evidence_hash",
         [](json& p) {
             // A null label counts as present, so it fails the type check and not the
             // missing-field check.
             p["evidence_hash"] = 1;
             p["label"] = nullptr;
         },
         "label must be a string"},
        {"evidence_hash", [](json& p) { p["evidence_hash"] = 1; }, "evidence_hash must be a string"},
        {"confidence true", [](json& p) { p["confidence"] = true; }, "confidence must be numeric"},
        {"confidence 1.5", [](json& p) { p["confidence"] = 1.5; },
         "confidence must be finite and within [0,1]"},
        {"confidence -1", [](json& p) { p["confidence"] = -1; },
         "confidence must be finite and within [0,1]"},
        {"source_state_time 5.0", [](json& p) { p["source_state_time"] = 5.0; },
         "proposal times must be integer nanoseconds"},
        {"expires_at as text", [](json& p) { p["expires_at"] = "1100"; },
         "proposal times must be integer nanoseconds"},
        {"source_state_time 2^63 unsigned, never wrapped",
         [](json& p) { p["source_state_time"] = 1ULL << 63; }, "proposal times must be integer nanoseconds"},
        {"empty proposal id", [](json& p) { p["proposal_id"] = ""; },
         "proposal identity and lowercase SHA-256 evidence hash are required"},
        {"upper-case hash", [](json& p) { p["evidence_hash"] = std::string(64, 'A'); },
         "proposal identity and lowercase SHA-256 evidence hash are required"},
        {"63-character hash", [](json& p) { p["evidence_hash"] = std::string(63, 'a'); },
         "proposal identity and lowercase SHA-256 evidence hash are required"},
        {"task outside the set", [](json& p) { p["task"] = "drive"; },
         "proposal task is outside the declared task set"},
        {"label outside the vocabulary", [](json& p) { p["label"] = "maybe"; },
         "proposal label is outside the report vocabulary"},
        {"uncertain label", [](json& p) { p["label"] = "unsure"; },
         "uncertain proposal must not enter the return modality"},
        {"confidence below the minimum", [](json& p) { p["confidence"] = 0.4999; },
         "uncertain proposal must not enter the return modality"},
        {"confidence equal to the minimum", [](json& p) { p["confidence"] = 0.5; }, "<no error>"},
        {"integer confidence", [](json& p) { p["confidence"] = 1; }, "<no error>"},
        {"expiry off the ttl", [](json& p) { p["expires_at"] = 1101; },
         "proposal expiry does not match the declared ttl"},
        {"expiry before the source state", [](json& p) { p["expires_at"] = 99; },
         "proposal expiry does not match the declared ttl"},
        {"source state -1, difference equal to the ttl",
         [](json& p) {
             // 999 - (-1) = 1000 equals the ttl, yet the proposal is refused: a matching
             // difference does not excuse a negative source state.
             p["source_state_time"] = -1;
             p["expires_at"] = 999;
         },
         "proposal expiry does not match the declared ttl"},
        {"source state -1, expiry INT64_MAX",
         [](json& p) {
             // The difference would be 2^63, one more than a signed 64-bit integer holds, so a
             // plain subtraction would be undefined behaviour.
             p["source_state_time"] = -1;
             p["expires_at"] = kMax;
         },
         "proposal expiry does not match the declared ttl"},
        {"source state INT64_MIN, expiry INT64_MAX",
         [](json& p) {
             // The widest possible gap, 2^64 - 1. Reduced to 64 bits it would look like -1, so
             // this must be refused without relying on the wrapped result.
             p["source_state_time"] = std::numeric_limits<std::int64_t>::min();
             p["expires_at"] = kMax;
         },
         "proposal expiry does not match the declared ttl"},
        {"expiry INT64_MAX, exact ttl",
         [](json& p) {
             // The sum lands exactly on the largest value, so an overflow guard must still let
             // this pair through.
             p["source_state_time"] = kMax - 1000;
             p["expires_at"] = kMax;
         },
         "<no error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        json proposal = validProposal();
        c.spoil(proposal);
        // Going through text keeps the number kinds apart: 5.0 is written with its fraction and
        // read as floating point, while 2^63 is read as an unsigned integer too large for the
        // signed field.
        EXPECT_EQ(parseFailure(proposal.dump()), c.message);
    }
}

TEST(ParseProposalJson, TakesOnlyOneJsonObject) {
    const std::string valid = validProposal().dump();
    // Shows that the base text is accepted, so the refusals below come from what is added or cut.
    EXPECT_EQ(parseFailure(valid), "<no error>");
    EXPECT_EQ(parseFailure(valid + " {}"), "cognitive proposal is not one valid JSON value");
    // Drops the opening brace.
    EXPECT_EQ(parseFailure(valid.substr(1)), "cognitive proposal is not one valid JSON value");
    EXPECT_EQ(parseFailure("/* note */" + valid), "cognitive proposal is not one valid JSON value");
    // An array is valid JSON, so this passes the syntax check and is refused for its kind.
    EXPECT_EQ(parseFailure("[" + valid + "]"), "cognitive proposal must be an object");
}

TEST(CanonicalProposalJson, WritesTheSevenKeysSortedAndReadsBackUnchanged) {
    CognitiveProposal proposal{"summary-1", "steer", "yes", 0.75, 100, 1100, kHash};
    // Compares the exact text, so key order, spacing and number format are all fixed: keys
    // alphabetical, no spaces, times without a fraction.
    EXPECT_EQ(canonicalProposalJson(proposal).dump(),
              R"({"confidence":0.75,"evidence_hash":")" + kHash +
                  R"(","expires_at":1100,"label":"yes","proposal_id":"summary-1","source_state_time":100,)"
                  R"("task":"steer"})");

    // With a minimum of 0 every confidence in [0, 1] passes the parse, so each must come back unchanged.
    ReportContractSpec anyConfidence = Testing::summaryContract();
    anyConfidence.minimumConfidence = 0.0;
    // Values that expose lossy printing: the smallest subnormal and smallest normal doubles,
    // fractions with no exact binary form, and the double just below 1. Too few digits would read
    // back as a neighbouring double. 0.0 and 1.0 are the ends of the allowed range.
    for (const double confidence : {0.0, 5e-324, 2.2250738585072014e-308, 0.1, 1.0 / 3.0, 0.7000000000000001,
                                    std::nextafter(1.0, 0.0), 1.0}) {
        SCOPED_TRACE(confidence);
        proposal.confidence = confidence;
        const CognitiveProposal back = parseProposalJson(canonicalProposalJson(proposal).dump(),
                                                         anyConfidence, Testing::summaryReturn());
        EXPECT_EQ(back, proposal);
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
