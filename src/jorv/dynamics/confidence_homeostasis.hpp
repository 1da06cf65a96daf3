#pragma once
// ConfidenceHomeostasis: the confidence of a temporal bank of the engine from artifacts, with a running
// value and a ledger of past steps. Its state changes only through construction and restore; the
// engine saves it through snapshot into its substrate snapshot.

#include <array>
#include <cstdint>
#include <vector>

#include "jorv/dynamics/level_range.hpp"

namespace Trelvik::Core::Jorv {

struct ConfidenceParameters {
    double alpha = 0.05;
    double eta = 0.02;
    LevelRange confidence{0.3, 1.0, 1.0};
};

// A 56-byte ledger row: one word, then six values.
struct ConfidenceLedgerRow {
    std::uint64_t word = 0;
    std::array<double, 6> values{};

    friend bool operator==(const ConfidenceLedgerRow&, const ConfidenceLedgerRow&) = default;
};

struct ConfidenceSnapshot {
    double runningValue = 0.0;
    double confidence = 0.0;
    std::vector<ConfidenceLedgerRow> ledger;
    std::uint8_t flag = 0;

    friend bool operator==(const ConfidenceSnapshot&, const ConfidenceSnapshot&) = default;
};

class ConfidenceHomeostasis {
public:
    // Throws InvalidPrediction unless alpha is finite in (0, 1], eta finite and >= 0, and the confidence
    // range valid (LevelRange::valid).
    explicit ConfidenceHomeostasis(const ConfidenceParameters& parameters);

    const ConfidenceParameters& parameters() const { return parameters_; }
    const ConfidenceSnapshot& snapshot() const { return state_; }
    // Refuses a running value that is not finite, a confidence outside the range and a ledger value that
    // is not finite; a refused snapshot changes nothing.
    void restore(ConfidenceSnapshot snapshot);

private:
    ConfidenceParameters parameters_;
    ConfidenceSnapshot state_;
};

}  // namespace Trelvik::Core::Jorv
