/*
 * Feeds committed inputs one at a time to a ReportInputAssembler and checks when a snapshot comes
 * out. The assembler keeps the newest input per endpoint, so the outcome of a commit depends on
 * those before it: nothing comes out until both endpoints are filled, and after that a new message
 * on one side is enough. Inputs are told apart by message id, whose first number is 1 for a and 2
 * for b.
 */
#include "report/report_input_assembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Testing::reportInput;

ReportContractSpec contractAB() {
    ReportContractSpec contract;
    contract.id = std::string("c");
    contract.transformerEngine = "narrator";
    contract.inputs = {{"a", "out"}, {"b", "out"}};
    contract.vocabulary = {"yes", "no"};
    contract.uncertain = "no";
    return contract;
}

CommittedReportInput inputA(std::int64_t time, std::uint64_t counter) {
    return reportInput("c", "a", "out", time, {1, counter});
}

CommittedReportInput inputB(std::int64_t time, std::uint64_t counter) {
    return reportInput("c", "b", "out", time, {2, counter});
}

std::vector<MessageId> idsOf(const ReportSnapshot& snapshot) {
    std::vector<MessageId> ids;
    for (const CommittedReportInput& input : snapshot.inputs) {
        ids.push_back(input.messageId);
    }
    return ids;
}

TEST(ReportInputAssembler, YieldsASnapshotOnlyWhenEveryInputIsPresentAndNew) {
    ReportInputAssembler assembler(contractAB());
    EXPECT_FALSE(assembler.commit(inputA(10, 1)).has_value());

    // B arrives first in time but the snapshot keeps the declared order.
    const std::optional<ReportSnapshot> first = assembler.commit(inputB(4, 1));
    ASSERT_TRUE(first.has_value());
    // The two numbers are the latest and the earliest input time, 10 and 4.
    EXPECT_EQ(*first, (ReportSnapshot{"c", 10, 4, {inputA(10, 1), inputB(4, 1)}}));

    // Here a alone is new; the stored b, (2, 1), is used again.
    const std::optional<ReportSnapshot> second = assembler.commit(inputA(12, 2));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(idsOf(*second), (std::vector<MessageId>{{1, 2}, {2, 1}}));
    EXPECT_EQ(second->latestTime, 12);

    // The same message again changes nothing behind the snapshot.
    EXPECT_FALSE(assembler.commit(inputA(12, 2)).has_value());
}

TEST(ReportInputAssembler, AnInputNeverMovesBackwardsButAnEqualTimeReplaces) {
    ReportInputAssembler assembler(contractAB());
    // B is stored first because a snapshot needs both endpoints; without it the replacement below
    // would yield nothing.
    assembler.commit(inputB(0, 1));
    assembler.commit(inputA(7, 1));
    // Order is kept per endpoint: 5 is refused against a's own 7, while the first test accepts b
    // at 4 after a at 10.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { assembler.commit(inputA(5, 2)); }),
              "report input moved backwards in model time");

    // The refused input left nothing behind: the stored A is still (1, 1), so replacing it at time 7
    // yields a snapshot over the new message.
    const std::optional<ReportSnapshot> replaced = assembler.commit(inputA(7, 3));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(idsOf(*replaced), (std::vector<MessageId>{{1, 3}, {2, 1}}));
}

TEST(ReportInputAssembler, NegativeTimesGiveLatestTimeZero) {
    ReportInputAssembler assembler(contractAB());
    assembler.commit(inputA(-9, 1));
    const std::optional<ReportSnapshot> snapshot = assembler.commit(inputB(-3, 1));
    ASSERT_TRUE(snapshot.has_value());
    // The later of -9 and -3 is -3, but the latest time does not go below 0. The earliest time has
    // no such floor and stays -9.
    EXPECT_EQ(snapshot->latestTime, 0);
    EXPECT_EQ(snapshot->earliestTime, -9);
}

TEST(ReportInputAssembler, RefusesForeignInputsAndContractsWithoutInputs) {
    ReportInputAssembler assembler(contractAB());
    // The endpoint a.out is declared, so the contract name alone causes this refusal; the next
    // case has the right contract and an undeclared port.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  assembler.commit(reportInput("d", "a", "out", 1, {1, 1}));
              }),
              "report input belongs to another contract");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  assembler.commit(reportInput("c", "a", "in", 1, {1, 1}));
              }),
              "report input endpoint is not allowlisted");

    ReportContractSpec empty = contractAB();
    empty.inputs.clear();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ReportInputAssembler{empty}; }),
              "report input assembler requires an allowlist");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
