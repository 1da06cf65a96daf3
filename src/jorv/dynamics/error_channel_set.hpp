#pragma once
// ErrorChannelSet: the named prediction error channels of a runtime. Each channel acts on a set of
// target neurons with a precision, a strength and a clamp; its error is that of its most recent
// observation. The runtime reads the set for extra drive and its bound before each window and for the
// gain of learning. A value: it owns its channels, predictors and observations.
//
// Every failing operation throws InvalidPrediction before it changes anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jorv/base/ids.hpp"

namespace Trelvik::Core::Jorv {

struct PredictionChannel {
    std::string name;
    std::vector<NodeId> targets;
    double precision = 1.0;
    double strength = -0.5;
    double clamp = 1.0;

    friend bool operator==(const PredictionChannel&, const PredictionChannel&) = default;
};

inline constexpr std::uint8_t kExplicitPredictor = 0;

struct Predictor {
    std::uint8_t kind = kExplicitPredictor;
    std::vector<NodeId> sourcePopulation;
    // One readout weight per source neuron.
    std::vector<double> weights;
    double bias = 0.0;

    friend bool operator==(const Predictor&, const Predictor&) = default;
};

// One observed error of a channel; the other words are carried through checkpoints unread.
struct ErrorObservation {
    std::uint64_t channel = 0;
    std::array<std::uint64_t, 3> words{};
    double error = 0.0;
    std::uint64_t trailer = 0;

    friend bool operator==(const ErrorObservation&, const ErrorObservation&) = default;
};

// Throws InvalidPrediction for the first fault: no name, a global name, no targets, a precision that
// is not finite and >= 0, a strength that is not finite, a clamp that is not finite and > 0.
void validateChannel(const PredictionChannel& channel);

class ErrorChannelSet {
public:
    // Validates, refuses a name already present, and returns the new channel's index.
    std::size_t add(PredictionChannel channel);
    std::optional<std::size_t> find(std::string_view name) const;
    const PredictionChannel& channel(std::size_t index) const;
    std::size_t channelCount() const { return channels_.size(); }
    // An explicit predictor (kind 0) needs one finite weight per source neuron and a finite bias.
    void attachPredictor(std::size_t index, Predictor predictor);
    // Zero until a predictor is attached.
    const Predictor& predictor(std::size_t index) const;
    void setPrecision(std::size_t index, double precision);

    // The channel's most recent observation, if any.
    std::optional<ErrorObservation> error(std::size_t index) const;
    // Over the channels that target `node`, in index order: the sum of error x strength (channels with
    // an error), of |strength| x clamp (all), of |error| and of error.
    double drive(NodeId node) const;
    double bound(NodeId node) const;
    // 1 + sensitivity x (sum of |error|); the sensitivity must be finite and >= 0.
    double surpriseGain(NodeId node, double sensitivity) const;
    double signedError(NodeId node) const;

    // Only a runtime checkpoint restore sets these; oldest observation first.
    const std::vector<ErrorObservation>& observations() const { return observations_; }
    const std::array<double, 2>& carriedValues() const { return carried_; }
    void restoreObservations(std::vector<ErrorObservation> observations, std::array<double, 2> carried);

private:
    void checkIndex(std::size_t index) const;
    // Adds term(channel, error) over the channels that target `node` and hold an error, in index order.
    template <typename Term>
    double sumOverErrors(NodeId node, Term term) const;

    std::vector<PredictionChannel> channels_;
    std::vector<Predictor> predictors_;
    std::vector<ErrorObservation> observations_;
    std::array<double, 2> carried_{0.5, 1.0};
};

}  // namespace Trelvik::Core::Jorv
