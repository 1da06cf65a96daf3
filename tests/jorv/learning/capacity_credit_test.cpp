/*
 * Builds a CapacityCredit from one parameter set after another and checks, by the error text
 * alone, that the constructor takes usable settings and throws InvalidPrediction for the others.
 */
#include "jorv/learning/capacity_credit.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "jorv/base/jorv_errors.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CapacityCredit, AcceptsTheDefaultsAndBoundaryAvailabilityAndRefusesTheRest) {
    // Starts from the defaults and lets the callback change one field, so a refusal can be traced
    // to that field.
    const auto with = [](auto change) {
        CapacityCreditParameters p;
        change(p);
        return p;
    };
    const struct {
        CapacityCreditParameters parameters;
        bool accepted;
    } cases[] = {
        {{}, true},
        {with([](auto& p) { p.minimumAvailability = 1.0; }), true},
        {with([](auto& p) { p.capacityExponent = 0.0; }), true},
        {with([](auto& p) { p.minimumAvailability = 0.0; }), false},
        {with([](auto& p) { p.minimumAvailability = 1.5; }), false},
        {with([](auto& p) { p.capacity = 0.0; }), false},
        {with([](auto& p) { p.capacityExponent = -1.0; }), false},
        {with([](auto& p) { p.contributionFloor = 0.0; }), false},
        {with([](auto& p) { p.creditBudget = -1.0; }), false},
        {with([](auto& p) { p.capacity = kInf; }), false},
        {with([](auto& p) { p.creditBudget = kNan; }), false},
    };
    // An availability of exactly 1.0 and an exponent of 0.0 pass, while 0.0 for availability,
    // capacity or floor is refused. errorOf gives "<no error>" when nothing is thrown.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidPrediction>([&] { CapacityCredit credit(c.parameters); }),
                  c.accepted ? "<no error>" : "capacity credit parameters are invalid");
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
