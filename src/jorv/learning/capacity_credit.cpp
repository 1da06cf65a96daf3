/*
 * Checks the parameters once, at construction, and throws before an object with refused values can
 * exist, so its holders need not check again.
 */
#include "jorv/learning/capacity_credit.hpp"

#include "jorv/base/jorv_errors.hpp"
#include "jorv/dynamics/level_range.hpp"

namespace Trelvik::Core::Jorv {

CapacityCredit::CapacityCredit(const CapacityCreditParameters& parameters) : parameters_(parameters) {
    const CapacityCreditParameters& p = parameters_;
    const double all[] = {p.capacity, p.capacityExponent, p.minimumAvailability, p.contributionFloor,
                          p.creditBudget};
    // Finiteness comes first because a NaN makes each later comparison false.
    if (!allFinite(all) || p.capacity <= 0.0 || p.capacityExponent < 0.0 || p.minimumAvailability <= 0.0 ||
        p.minimumAvailability > 1.0 || p.contributionFloor <= 0.0 || p.creditBudget <= 0.0) {
        throw InvalidPrediction("capacity credit parameters are invalid");
    }
}

}  // namespace Trelvik::Core::Jorv
