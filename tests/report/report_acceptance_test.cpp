/*
 * Checks how a generated label turns into an uncertain, delivered, duplicate or expired result,
 * and which evidence and times are refused with an exception. accept() fixes the proposal id, the
 * task and the scores, then hands the fixture's binding to acceptReportProposal. The binding
 * carries what was already delivered from one call to the next, so the order of calls inside a
 * test matters.
 */
#include "report/report_acceptance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orchestration/encoding/sha256.hpp"
#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::vector<std::uint8_t> kEvidence{'p', 'r', 'o', 'm', 'p', 't'};

class AcceptReportProposal : public ::testing::Test {
protected:
    // The fixed scores of 0.75 clear both 0.5 thresholds of summaryContract, so the label and the
    // state code alone decide whether a report is uncertain.
    ReportAcceptance accept(std::string label, std::int64_t sourceStateTime, std::int64_t sessionTime,
                            std::vector<std::uint8_t> evidence = kEvidence, std::int32_t stateCode = 2) {
        return acceptReportProposal(binding, "summary-1", "steer", std::move(label), stateCode, 0.75, 0.75,
                                    sourceStateTime, sessionTime, evidence);
    }

    ProposalReturnBinding binding =
        bindProposalReturn(Testing::summaryContract(), Testing::summaryReturn(), 8);
};

TEST_F(AcceptReportProposal, AnUncertainReportMakesNoProposalEvenWithoutEvidence) {
    for (const auto& [label, stateCode] : {std::pair{"unsure", 2}, std::pair{"yes", 3}}) {
        SCOPED_TRACE(label);
        // The evidence is empty on purpose: a certain "yes" would be refused for it, so a normal
        // result here shows that uncertainty is settled first.
        const ReportAcceptance result = accept(label, 10, 20, {}, stateCode);
        EXPECT_EQ(result.state, ReportState::Uncertain);
        EXPECT_EQ(result.label, "unsure");
        EXPECT_TRUE(result.uncertain);
        EXPECT_FALSE(result.proposal.has_value());
        EXPECT_FALSE(result.injection.has_value());
    }
}

TEST_F(AcceptReportProposal, DeliversOnceThenReportsTheDuplicate) {
    const ReportAcceptance delivered = accept("yes", 10, 20);
    EXPECT_EQ(delivered.state, ReportState::Delivered);
    ASSERT_TRUE(delivered.proposal.has_value());
    // The expiry is the source time plus the ttl of summaryReturn: 10 + 1000 = 1010.
    EXPECT_EQ(*delivered.proposal,
              (CognitiveProposal{"summary-1", "steer", "yes", 0.75, 10, 1010, sha256(kEvidence)}));
    ASSERT_TRUE(delivered.injection.has_value());
    EXPECT_EQ(delivered.injection->modality, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.75f}));

    const ReportAcceptance duplicate = accept("yes", 10, 20);
    EXPECT_EQ(duplicate.state, ReportState::Duplicate);
    EXPECT_TRUE(duplicate.proposal.has_value());
    EXPECT_FALSE(duplicate.injection.has_value());
}

TEST_F(AcceptReportProposal, AnExpiredProposalKeepsItsIdentityInTheResult) {
    // One past the expiry of 1010. A session time equal to the expiry still delivers, as the last
    // test shows at kMax.
    const ReportAcceptance expired = accept("no", 10, 1011);
    EXPECT_EQ(expired.state, ReportState::Expired);
    ASSERT_TRUE(expired.proposal.has_value());
    EXPECT_EQ(expired.proposal->proposal_id, "summary-1");
    EXPECT_EQ(expired.proposal->expires_at, 1010);
    EXPECT_FALSE(expired.injection.has_value());
}

TEST_F(AcceptReportProposal, RefusesEvidenceAndTimesItCannotBindTo) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { accept("yes", 10, 20, {}); }),
              "public report requires workspace evidence");
    // A negative source time gets the same refusal as one later than the session, 21 against 20.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { accept("yes", -1, 20); }),
              "report source state lies in the future");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { accept("yes", 21, 20); }),
              "report source state lies in the future");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { accept("maybe", 10, 20); }),
              "generated label is outside the report vocabulary");
}

TEST_F(AcceptReportProposal, AnExpiryBeyondTheLastModelTimeOverflowsWithoutWrapping) {
    // With a ttl of 1000 this expiry would be kMax + 1, the smallest possible overflow.
    EXPECT_EQ(errorOf<std::overflow_error>([&] { accept("yes", kMax - 999, kMax); }),
              "proposal expiry overflows model time");
    EXPECT_EQ(errorOf<std::overflow_error>([&] { accept("yes", kMax, kMax); }),
              "proposal expiry overflows model time");

    const ReportAcceptance last = accept("yes", kMax - 1000, kMax);
    EXPECT_EQ(last.state, ReportState::Delivered);
    ASSERT_TRUE(last.proposal.has_value());
    EXPECT_EQ(last.proposal->expires_at, kMax);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
