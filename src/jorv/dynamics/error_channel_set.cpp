/*
 * Keeps channels and predictors in two parallel vectors, where one index names the same channel in
 * both, and observations in a third that refers to channels by that index. Channels are added
 * first, since attaching a predictor or changing a precision needs a valid index. Observations
 * arrive in bulk through restoreObservations, and the per-node sums then read the latest error of
 * each channel that targets the node. Precision is checked and stored but does not enter those
 * sums.
 */
#include "jorv/dynamics/error_channel_set.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// A membership test, so a node listed twice in a channel's targets still counts that channel once.
bool targets(const PredictionChannel& channel, NodeId node) {
    return std::find(channel.targets.begin(), channel.targets.end(), node) != channel.targets.end();
}

}  // namespace

void validateChannel(const PredictionChannel& channel) {
    if (channel.name.empty()) {
        throw InvalidPrediction("error channel needs a name");
    }
    if (channel.name == "global" || channel.name == "global_error") {
        throw InvalidPrediction("a global error scalar is forbidden; declare local channels instead");
    }
    if (channel.targets.empty()) {
        throw InvalidPrediction("error channel acts on no local circuit");
    }
    // The finite test is needed as well as the comparison: NaN < 0.0 is false, so NaN would
    // otherwise pass.
    if (!std::isfinite(channel.precision) || channel.precision < 0.0) {
        throw InvalidPrediction("precision must be finite and >= 0");
    }
    if (!std::isfinite(channel.strength)) {
        throw InvalidPrediction("error strength must be finite");
    }
    if (!std::isfinite(channel.clamp) || channel.clamp <= 0.0) {
        throw InvalidPrediction("error clamp must be finite and > 0");
    }
}

std::size_t ErrorChannelSet::add(PredictionChannel channel) {
    validateChannel(channel);
    if (find(channel.name)) {
        throw InvalidPrediction("duplicate error channel '" + channel.name + "'");
    }
    channels_.push_back(std::move(channel));
    // Keeps predictors_ as long as channels_, so an index checked against the channels is also
    // valid here. Channels are not removed, so a returned index stays good.
    predictors_.emplace_back();
    return channels_.size() - 1;
}

std::optional<std::size_t> ErrorChannelSet::find(std::string_view name) const {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

const PredictionChannel& ErrorChannelSet::channel(std::size_t index) const {
    checkIndex(index);
    return channels_[index];
}

void ErrorChannelSet::attachPredictor(std::size_t index, Predictor predictor) {
    checkIndex(index);
    // The shape and value checks apply to kind 0 only; a predictor of another kind is stored as
    // given.
    if (predictor.kind == kExplicitPredictor) {
        if (predictor.weights.size() != predictor.sourcePopulation.size()) {
            throw InvalidPrediction("predictor readout shape mismatch");
        }
        // Two empty lists have equal sizes and pass the shape check, so emptiness needs its own
        // test.
        if (predictor.sourcePopulation.empty()) {
            throw InvalidPrediction("an explicit predictor needs a source population");
        }
        if (!std::all_of(predictor.weights.begin(), predictor.weights.end(),
                         [](double weight) { return std::isfinite(weight); })) {
            throw InvalidPrediction("predictor weights must be finite");
        }
        if (!std::isfinite(predictor.bias)) {
            throw InvalidPrediction("predictor bias must be finite");
        }
    }
    predictors_[index] = std::move(predictor);
}

const Predictor& ErrorChannelSet::predictor(std::size_t index) const {
    checkIndex(index);
    return predictors_[index];
}

void ErrorChannelSet::setPrecision(std::size_t index, double precision) {
    // Works on a copy, so a refused precision leaves the stored channel as it was. The call to
    // channel also checks the index before the write below.
    PredictionChannel changed = channel(index);
    changed.precision = precision;
    validateChannel(changed);
    channels_[index].precision = precision;
}

std::optional<ErrorObservation> ErrorChannelSet::error(std::size_t index) const {
    checkIndex(index);
    // Observations are stored oldest first, so the scan runs backwards and the first match is the
    // newest.
    for (auto it = observations_.rbegin(); it != observations_.rend(); ++it) {
        if (it->channel == index) {
            return *it;
        }
    }
    return std::nullopt;
}

// The template can be defined here because its callers are all in this file; a use from another
// file would find no definition.
template <typename Term>
double ErrorChannelSet::sumOverErrors(NodeId node, Term term) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (!targets(channels_[i], node)) {
            continue;
        }
        // A channel without an observation is skipped and adds nothing, whatever its strength.
        if (const std::optional<ErrorObservation> observed = error(i)) {
            sum += term(channels_[i], observed->error);
        }
    }
    return sum;
}

// With the default strength -0.5, an error of 0.4 contributes -0.2.
double ErrorChannelSet::drive(NodeId node) const {
    return sumOverErrors(
        node, [](const PredictionChannel& channel, double error) { return error * channel.strength; });
}

// Counts channels without an observation too, so it needs no error to be known. It is at least
// |drive| as long as each error lies within its channel's clamp. A channel with strength -0.5 and
// clamp 1.0 adds 0.5.
double ErrorChannelSet::bound(NodeId node) const {
    double sum = 0.0;
    for (const PredictionChannel& channel : channels_) {
        if (targets(channel, node)) {
            sum += std::fabs(channel.strength) * channel.clamp;
        }
    }
    return sum;
}

double ErrorChannelSet::surpriseGain(NodeId node, double sensitivity) const {
    if (!std::isfinite(sensitivity) || sensitivity < 0.0) {
        throw InvalidPrediction("plasticity sensitivity must be finite and >= 0");
    }
    // Absolute values keep opposite errors from cancelling: 0.3 and -0.2 with sensitivity 2 give 1
    // + 2 x 0.5 = 2.0, while signedError gives 0.1.
    return 1.0 + sensitivity * sumOverErrors(node, [](const PredictionChannel&, double error) {
                     return std::fabs(error);
                 });
}

double ErrorChannelSet::signedError(NodeId node) const {
    return sumOverErrors(node, [](const PredictionChannel&, double error) { return error; });
}

void ErrorChannelSet::restoreObservations(std::vector<ErrorObservation> observations,
                                          std::array<double, 2> carried) {
    // Replaces the whole history and keeps its order, which decides what error returns for a
    // channel.
    observations_ = std::move(observations);
    carried_ = carried;
}

void ErrorChannelSet::checkIndex(std::size_t index) const {
    if (index >= channels_.size()) {
        throw InvalidPrediction("unknown error channel");
    }
}

}  // namespace Trelvik::Core::Jorv
