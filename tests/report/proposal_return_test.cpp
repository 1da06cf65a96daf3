/*
 * Exercises ProposalReturn, which checks proposals against the workspace evidence, queues them,
 * and hands them out as a small float vector for JORV. accept and nextInjection share a session
 * clock that may stand still but not go back, and a memory of accepted ids limited by the
 * capacity. Taking a proposal removes it from the queue, while its id stays remembered until it
 * has expired. The last test covers bindProposalReturn, which checks the capacity and the return's
 * settings.
 */
#include "report/proposal_return.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orchestration/encoding/sha256.hpp"
#include "report/proposal_return_binding.hpp"
#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;

// The proposals below carry the hash of these bytes, so accept must be given the same bytes to
// find a match.
const std::vector<std::uint8_t> kEvidence{'p', 'r', 'o', 'm', 'p', 't'};

// Valid for the summary return (ttl 1000) and bound to kEvidence.
CognitiveProposal proposal(std::string id, std::int64_t sourceStateTime, std::string label = "yes") {
    // The expiry moves with the source time, so the ttl rule holds whatever time a test picks, and
    // a refusal must come from something else.
    return CognitiveProposal{
        std::move(id),          "steer",          std::move(label), 0.75, sourceStateTime,
        sourceStateTime + 1000, sha256(kEvidence)};
}

// Eight ids are more than these tests use, so the limit matters just where a test asks for 1.
ProposalReturn summaryReturnPath(std::uint64_t capacity = 8) {
    return ProposalReturn(Testing::summaryContract(), Testing::summaryReturn(), capacity);
}

TEST(ProposalReturn, RemembersAcceptedIdentities) {
    ProposalReturn path = summaryReturnPath();
    EXPECT_EQ(path.accept(proposal("p", 100), 100, kEvidence, 0.75), ProposalAcceptance::Queued);
    // Repeating the same content is harmless and reported by return value. Changing the label
    // under the same id, as below, throws instead.
    EXPECT_EQ(path.accept(proposal("p", 100), 100, kEvidence, 0.75), ProposalAcceptance::Duplicate);
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { path.accept(proposal("p", 100, "no"), 100, kEvidence, 0.75); }),
        "proposal id was reused with different content");
}

TEST(ProposalReturn, ForgetsAnExpiredIdentityOnceItIsTaken) {
    ProposalReturn path = summaryReturnPath(1);
    // Takes the single slot. The capacity counts remembered ids, so a second id overflows even
    // though both proposals are valid.
    EXPECT_EQ(path.accept(proposal("first", 100), 100, kEvidence, 0.75), ProposalAcceptance::Queued);
    EXPECT_EQ(
        errorOf<std::overflow_error>([&] { path.accept(proposal("second", 100), 100, kEvidence, 0.75); }),
        "proposal return identity capacity exhausted");

    // Expired but still pending: remembered.
    EXPECT_EQ(
        errorOf<std::overflow_error>([&] { path.accept(proposal("second", 1000), 1101, kEvidence, 0.75); }),
        "proposal return identity capacity exhausted");
    // "first" expired at 1100, so at 1101 it is stale. It is still handed out, marked and with no
    // vector, so the caller learns what was dropped.
    const auto taken = path.nextInjection(1101);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->proposal.proposal_id, "first");
    EXPECT_TRUE(taken->stale);
    EXPECT_TRUE(taken->modality.empty());
    // The same call failed just before. Now "first" is both expired and taken, so its slot can be
    // reused.
    EXPECT_EQ(path.accept(proposal("second", 1000), 1101, kEvidence, 0.75), ProposalAcceptance::Queued);
}

TEST(ProposalReturn, AnExpiredProposalIsRememberedButNotQueued) {
    ProposalReturn path = summaryReturnPath();
    // The expiry of 1100 has passed at 1101. Arriving late is an ordinary result here, not an
    // exception.
    EXPECT_EQ(path.accept(proposal("late", 100), 1101, kEvidence, 0.75), ProposalAcceptance::Expired);
    EXPECT_FALSE(path.nextInjection(1101).has_value());
}

// A proposal is current up to and including its expiry time (here 1100): it queues, is injected fresh and
// stays remembered once taken; one nanosecond later it is forgotten and refused as expired.
TEST(ProposalReturn, AProposalIsCurrentUpToAndIncludingItsExpiryTime) {
    ProposalReturn path = summaryReturnPath();
    EXPECT_EQ(path.accept(proposal("p", 100), 1100, kEvidence, 0.75), ProposalAcceptance::Queued);
    const auto injection = path.nextInjection(1100);
    ASSERT_TRUE(injection.has_value());
    EXPECT_FALSE(injection->stale);
    // One place for each of the three labels, then the confidence. "yes" is the first label, so
    // the 1 stands in front. These values are exact in binary, so comparing floats with == is
    // sound.
    EXPECT_EQ(injection->modality, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.75f}));
    EXPECT_EQ(path.accept(proposal("p", 100), 1100, kEvidence, 0.75), ProposalAcceptance::Duplicate);
    EXPECT_EQ(path.accept(proposal("p", 100), 1101, kEvidence, 0.75), ProposalAcceptance::Expired);
}

TEST(ProposalReturn, SessionTimesOnlyMoveForward) {
    ProposalReturn path = summaryReturnPath();
    // Sets the session clock to 10, so the call at 9 goes backwards.
    path.accept(proposal("p", 5), 10, kEvidence, 0.75);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.nextInjection(9); }),
              "proposal session time must be monotonic");

    // A proposal from the future still records its session time.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.accept(proposal("q", 500), 400, kEvidence, 0.75); }),
              "proposal source state lies in the future");
    // 399 is later than 10, so it can fail just because the refused call at 400 moved the clock.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.nextInjection(399); }),
              "proposal session time must be monotonic");
    // An equal time is allowed. "p" is still waiting, as it expires at 1005.
    EXPECT_TRUE(path.nextInjection(400).has_value());
}

TEST(ProposalReturn, RefusesWhatItCannotVouchFor) {
    ProposalReturn path = summaryReturnPath();
    const std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { path.accept(proposal("p", 5, "unsure"), 10, kEvidence, 0.75); }),
        "uncertain proposal must not enter the return modality");
    // Empty evidence gets the same refusal as wrong evidence; it does not switch the check off.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.accept(proposal("p", 5), 10, {}, 0.75); }),
              "proposal evidence hash does not match the current workspace evidence");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.accept(proposal("p", 5), 10, other, 0.75); }),
              "proposal evidence hash does not match the current workspace evidence");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.accept(proposal("p", 5), 10, kEvidence, 1.01); }),
              "workspace confidence must be finite and in [0,1]");
    // None of those recorded a session time or an identity.
    EXPECT_EQ(path.accept(proposal("p", 5), 5, kEvidence, 0.75), ProposalAcceptance::Queued);
}

TEST(ProposalReturn, InjectsTheLabelsPositionAndTheConfidence) {
    ProposalReturn path = summaryReturnPath();
    path.accept(proposal("p", 100, "no"), 100, kEvidence, 0.75);
    const auto injection = path.nextInjection(200);
    ASSERT_TRUE(injection.has_value());
    EXPECT_FALSE(injection->stale);
    EXPECT_EQ(injection->modality, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.75f}));

    // injectIntoJorv checks expiry itself and throws, where nextInjection returns a stale entry
    // instead.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.injectIntoJorv(proposal("p", 100), 1101); }),
              "stale proposal cannot be injected into JORV");
    // 1100 is still within the lifetime, so the unknown label is what gets refused.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { path.injectIntoJorv(proposal("p", 100, "maybe"), 1100); }),
              "proposal label is outside the report vocabulary");
}

TEST(ProposalReturn, TakesPendingProposalsBySourceStateThenId) {
    ProposalReturn path = summaryReturnPath();
    // Accepted in the order b, c, a with source times 50, 20, 50. "c" comes out first as the
    // oldest, then "a" before "b" because ids break the tie.
    path.accept(proposal("b", 50), 100, kEvidence, 0.75);
    path.accept(proposal("c", 20), 100, kEvidence, 0.75);
    path.accept(proposal("a", 50), 100, kEvidence, 0.75);
    std::vector<std::string> order;
    // The loop ends at the empty optional, which works because taking a proposal removes it.
    while (const auto injection = path.nextInjection(100)) {
        order.push_back(injection->proposal.proposal_id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(BindProposalReturn, ChecksCapacityThenContractThenTtl) {
    ProposalReturnSpec wrong = Testing::summaryReturn();
    // Contract and ttl are both wrong from here on, so the first two messages show which check
    // comes first.
    wrong.reportContract = std::string("other");
    wrong.ttlNs = 0;
    const auto bindFailure = [](const ProposalReturnSpec& spec, std::uint64_t capacity) {
        return errorOf<std::invalid_argument>(
            [&] { bindProposalReturn(Testing::summaryContract(), spec, capacity); });
    };
    EXPECT_EQ(bindFailure(wrong, 0), "proposal return capacity must be positive");
    EXPECT_EQ(bindFailure(wrong, 1), "proposal return references a different report contract");
    ProposalReturnSpec negative = Testing::summaryReturn();
    negative.ttlNs = -1;
    EXPECT_EQ(bindFailure(negative, 1), "proposal return ttl must be positive");
    // One is the smallest capacity allowed.
    EXPECT_EQ(bindFailure(Testing::summaryReturn(), 1), "<no error>");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
