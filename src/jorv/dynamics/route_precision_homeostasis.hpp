#pragma once
// RoutePrecisionHomeostasis: the precision of groups of prediction error channels (the routes of a
// temporal bank of the engine from artifacts), with one error estimate and one precision per group and
// a ledger of past steps. It writes each group's precision into the channels of the group. It does not
// own the ErrorChannelSet, which must outlive it; its state changes only through construction and
// restore.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jorv/dynamics/error_channel_set.hpp"
#include "jorv/dynamics/level_range.hpp"

namespace Trelvik::Core::Jorv {

struct RoutePrecisionParameters {
    double alpha = 0.05;
    double eta = 0.02;
    double targetError = 0.25;
    LevelRange precision{0.05, 1.0, 0.5};
};

// A 48-byte ledger row: the group's index, one word, then four values.
struct RoutePrecisionLedgerRow {
    std::uint64_t group = 0;
    std::uint64_t word = 0;
    std::array<double, 4> values{};

    friend bool operator==(const RoutePrecisionLedgerRow&, const RoutePrecisionLedgerRow&) = default;
};

struct RoutePrecisionSnapshot {
    std::vector<double> errors;
    std::vector<double> precisions;
    std::vector<RoutePrecisionLedgerRow> ledger;
    std::uint8_t flag = 0;

    friend bool operator==(const RoutePrecisionSnapshot&, const RoutePrecisionSnapshot&) = default;
};

class RoutePrecisionHomeostasis {
public:
    // Throws InvalidPrediction for no groups or bad parameters, then for the first empty group or
    // unknown channel index; only then are the channels set to the initial precision, so a refused
    // construction leaves the channel set as it was.
    RoutePrecisionHomeostasis(ErrorChannelSet& channels, std::vector<std::vector<std::size_t>> groups,
                              const RoutePrecisionParameters& parameters);

    const RoutePrecisionParameters& parameters() const { return parameters_; }
    const std::vector<std::vector<std::size_t>>& groups() const { return groups_; }
    const RoutePrecisionSnapshot& snapshot() const { return state_; }
    // Refuses another group count, an error that is not finite and >= 0, a precision outside the range
    // and a ledger row with an unknown group or a value that is not finite; then takes the snapshot
    // over and sets every group's precision on its channels.
    void restore(RoutePrecisionSnapshot snapshot);

private:
    void applyPrecisions();

    ErrorChannelSet* channels_;
    std::vector<std::vector<std::size_t>> groups_;
    RoutePrecisionParameters parameters_;
    RoutePrecisionSnapshot state_;
};

}  // namespace Trelvik::Core::Jorv
