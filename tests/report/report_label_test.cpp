/*
 * Runs checkReportLabel over a table of labels, state codes and scores. Bad input throws; valid
 * input gives a decision that either keeps the label or replaces it with the contract's uncertain
 * one. The thresholds come from summaryContract, 0.5 for both stability and confidence.
 */
#include "report/report_label.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/report_fixtures.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;

// Comparisons with NaN are false, so a plain "below threshold" test would let it through; it has
// to be caught as not finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CheckReportLabel, DecidesCertaintyAsTheTableSays) {
    struct Case {
        const char* name;
        const char* label;
        std::int32_t stateCode;
        double stability;
        double confidence;
        const char* expectedLabel;  // nullptr: a failure with `message`
        bool uncertain;
        const char* message;
    };
    // 0.5 meets a 0.5 threshold and 0.4999 does not. Scores of 0 are valid input that merely falls
    // short, unlike -0.0001 or 1.5, which throw. "maybe" with a NaN score has two faults and
    // reports the score.
    const std::vector<Case> cases{
        {"evidence 1 and 1", "yes", 2, 1.0, 1.0, "yes", false, ""},
        {"thresholds met exactly", "no", 2, 0.5, 0.5, "no", false, ""},
        {"evidence 0 passes the check, not the thresholds", "yes", 2, 0.0, 0.0, "unsure", true, ""},
        {"stability below", "yes", 2, 0.4999, 0.9, "unsure", true, ""},
        {"confidence below", "yes", 2, 0.9, 0.4999, "unsure", true, ""},
        {"the uncertain label above both thresholds", "unsure", 2, 1.0, 1.0, "unsure", true, ""},
        {"state code 3", "yes", 3, 1.0, 1.0, "unsure", true, ""},
        {"NaN stability", "yes", 2, kNaN, 1.0, nullptr, false,
         "report evidence must be finite and within [0,1]"},
        {"confidence 1.5", "yes", 2, 1.0, 1.5, nullptr, false,
         "report evidence must be finite and within [0,1]"},
        {"negative confidence", "yes", 2, 1.0, -0.0001, nullptr, false,
         "report evidence must be finite and within [0,1]"},
        {"evidence before label", "maybe", 2, kNaN, 1.0, nullptr, false,
         "report evidence must be finite and within [0,1]"},
        {"undeclared label", "maybe", 2, 1.0, 1.0, nullptr, false,
         "generated label is outside the report vocabulary"},
    };
    const ReportContractSpec contract = Testing::summaryContract();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expectedLabel == nullptr) {
            EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                          checkReportLabel(c.label, c.stateCode, c.stability, c.confidence, contract);
                      }),
                      c.message);
            continue;
        }
        // The decision repeats the code and scores as given, even where the label was replaced:
        // stability 0.4999 comes back as 0.4999 beside "unsure".
        EXPECT_EQ(
            checkReportLabel(c.label, c.stateCode, c.stability, c.confidence, contract),
            (ReportLabelDecision{c.expectedLabel, c.stateCode, c.stability, c.confidence, c.uncertain}));
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
