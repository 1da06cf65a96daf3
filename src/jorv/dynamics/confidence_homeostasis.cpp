/*
 * Guards the two ways into the controller's state: construction checks the parameters and sets the
 * starting confidence, and restore replaces the whole state after checking it against those
 * parameters.
 */
#include "jorv/dynamics/confidence_homeostasis.hpp"

#include <cmath>
#include <utility>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {

ConfidenceHomeostasis::ConfidenceHomeostasis(const ConfidenceParameters& parameters)
    : parameters_(parameters) {
    if (!validRates(parameters_.alpha, parameters_.eta) || !parameters_.confidence.valid()) {
        throw InvalidPrediction("invalid confidence homeostasis specification");
    }
    // The other fields keep their defaults: running value 0, empty ledger, flag 0.
    state_.confidence = parameters_.confidence.initial;
}

void ConfidenceHomeostasis::restore(ConfidenceSnapshot snapshot) {
    // With the default range 0.3 to 1.0, a default-built snapshot is refused, since its confidence
    // is 0.0.
    if (!std::isfinite(snapshot.runningValue) || !parameters_.confidence.holds(snapshot.confidence)) {
        throw InvalidPrediction("confidence snapshot state is invalid");
    }
    for (const ConfidenceLedgerRow& row : snapshot.ledger) {
        if (!allFinite(row.values)) {
            throw InvalidPrediction("confidence snapshot ledger is invalid");
        }
    }
    state_ = std::move(snapshot);
}

}  // namespace Trelvik::Core::Jorv
