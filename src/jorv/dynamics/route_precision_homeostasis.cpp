/*
 * Pushes one precision per group into every error channel of that group. Construction and restore
 * follow the same course: validate everything, fill the state, then call applyPrecisions. The
 * channels thus follow the state, and a rejected argument reaches neither.
 */
#include "jorv/dynamics/route_precision_homeostasis.hpp"

#include <cmath>
#include <utility>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {

RoutePrecisionHomeostasis::RoutePrecisionHomeostasis(ErrorChannelSet& channels,
                                                     std::vector<std::vector<std::size_t>> groups,
                                                     const RoutePrecisionParameters& parameters)
    : channels_(&channels), groups_(std::move(groups)), parameters_(parameters) {
    const RoutePrecisionParameters& p = parameters_;
    if (groups_.empty() || !validRates(p.alpha, p.eta) || !std::isfinite(p.targetError) ||
        p.targetError < 0.0 || !p.precision.valid()) {
        throw InvalidPrediction("invalid route precision homeostasis specification");
    }
    for (const std::vector<std::size_t>& group : groups_) {
        if (group.empty()) {
            throw InvalidPrediction("route precision group must not be empty");
        }
        for (const std::size_t index : group) {
            // Looked up only so that an unknown index throws here, before a channel has been
            // changed.
            channels_->channel(index);
        }
    }
    // One entry per group, the shape restore later demands of a snapshot.
    state_.errors.assign(groups_.size(), p.targetError);
    state_.precisions.assign(groups_.size(), p.precision.initial);
    applyPrecisions();
}

void RoutePrecisionHomeostasis::restore(RoutePrecisionSnapshot snapshot) {
    if (snapshot.errors.size() != groups_.size() || snapshot.precisions.size() != groups_.size()) {
        throw InvalidPrediction("route precision snapshot shape mismatch");
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const double error = snapshot.errors[g];
        // The range check here is what lets applyPrecisions pass the values on unchecked.
        if (!std::isfinite(error) || error < 0.0 || !parameters_.precision.holds(snapshot.precisions[g])) {
            throw InvalidPrediction("route precision snapshot value is invalid");
        }
    }
    for (const RoutePrecisionLedgerRow& row : snapshot.ledger) {
        if (row.group >= groups_.size() || !allFinite(row.values)) {
            throw InvalidPrediction("route precision snapshot ledger is invalid");
        }
    }
    // The snapshot was taken by value, so it can be moved in whole, ledger and flag included.
    state_ = std::move(snapshot);
    applyPrecisions();
}

// Every precision lies in the checked range, so the channels accept it.
void RoutePrecisionHomeostasis::applyPrecisions() {
    // Nothing bars a channel from two groups; groups run in ascending order, so the later one sets
    // it last.
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        for (const std::size_t index : groups_[g]) {
            channels_->setPrecision(index, state_.precisions[g]);
        }
    }
}

}  // namespace Trelvik::Core::Jorv
