/*
 * Maps raw exit statuses to words and counters, and the counters to one verdict. statusWord and
 * count classify the same cases separately, so a change to one needs the same change in the other.
 */
#include "zavk_runner/levelized_verdict.hpp"

namespace Trelvik::Core::ZavkRunner {

std::string_view statusWord(int rawStatus, bool hypothesis) {
    switch (rawStatus) {
        case kRawStatusPassed:
            return hypothesis ? "SUPPORTED" : "PASS";
        case kRawStatusBlocked:
            return "BLOCKED";
        case kRawStatusInconclusive:
            return hypothesis ? "INCONCLUSIVE" : "FAIL";
        default:
            return "FAIL";
    }
}

void LevelizedCounters::count(int rawStatus, bool hypothesis) {
    switch (rawStatus) {
        case kRawStatusPassed:
            ++passed;
            if (hypothesis) {
                ++supportedHypotheses;
            }
            return;
        case kRawStatusBlocked:
            ++blocked;
            return;
        case kRawStatusInconclusive:
            // The conditional selects the counter itself, so exactly one of the two is
            // incremented.
            ++(hypothesis ? inconclusive : failed);
            return;
        default:
            ++failed;
            return;
    }
}

// The order sets the priority: one failure outweighs any blocked check. With nothing failed or
// blocked, a single supported hypothesis is enough to pass, even if another is inconclusive;
// all-zero counters give Inconclusive.
Verdict verdictOf(const LevelizedCounters& counters) {
    if (counters.failed > 0) {
        return Verdict::Fail;
    }
    if (counters.blocked > 0) {
        return Verdict::Blocked;
    }
    if (counters.supportedHypotheses == 0) {
        return Verdict::Inconclusive;
    }
    return Verdict::Pass;
}

std::string_view verdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::Blocked:
            return "BLOCKED";
        case Verdict::Inconclusive:
            return "INCONCLUSIVE";
    }
    // Reached only for a value outside the named verdicts.
    return "FAIL";
}

}  // namespace Trelvik::Core::ZavkRunner
