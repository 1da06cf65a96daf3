#include <gtest/gtest.h>

#include <utility>

#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::parserFor;

// The few records whose fresh values are not empty, and what later stages rely on finding there.
TEST(Records, FreshRecordsCarryTheirDefaults) {
    const ControllerDecl controller;
    EXPECT_EQ(controller.objective, "supervised");
    EXPECT_EQ(controller.loss, "softmax_cross_entropy");
    EXPECT_EQ(controller.owns, "internal learnable");
    EXPECT_EQ(controller.reset, "per_sequence");
    EXPECT_EQ(controller.target, "");
    EXPECT_EQ(controller.targetDim, 0);

    const ExperimentDecl experiment;
    EXPECT_EQ(experiment.forkAt, -1);
    EXPECT_EQ(experiment.trials, 1);
    EXPECT_FALSE(experiment.seed || experiment.sweep);
    const InterventionDecl intervention;
    EXPECT_EQ(intervention.start, -1);
    EXPECT_EQ(intervention.end, -1);
    EXPECT_FALSE(intervention.hasValue);
    EXPECT_EQ(SweepDecl{}.seeds, 1);
    EXPECT_EQ(PortDecl{}.width, 1);

    const Expr node;
    EXPECT_EQ(node.kind, ExprKind::Number);
    EXPECT_EQ(node.number, 0.0);
    EXPECT_FALSE(node.isInteger || node.boolValue);
}

// A winner action of kind statement holds the parsed statement itself, which moves with the record.
TEST(Records, WinnerActionOwnsItsStatementByValue) {
    WinnerAction action;
    action.kind = WinnerActionKind::Statement;
    action.statement = parserFor("gain += 1;").parseStatement();
    const WinnerAction moved = std::move(action);
    EXPECT_EQ(moved.statement.op, "+=");
    ASSERT_NE(moved.statement.value, nullptr);
    EXPECT_EQ(moved.statement.value->number, 1.0);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
