#pragma once
// CapacityCredit: the checked parameters with which the engine from artifacts weights the contributions
// of a counterfactual readout. A plain value; construction is its only operation.

namespace Trelvik::Core::Jorv {

struct CapacityCreditParameters {
    double capacity = 0.55;
    double capacityExponent = 4.0;
    double minimumAvailability = 0.01;
    double contributionFloor = 1e-4;
    double creditBudget = 1.0;
};

class CapacityCredit {
public:
    // Throws InvalidPrediction unless all five are finite, capacity > 0, exponent >= 0, minimum
    // availability in (0, 1], contribution floor > 0 and credit budget > 0.
    explicit CapacityCredit(const CapacityCreditParameters& parameters);

    const CapacityCreditParameters& parameters() const { return parameters_; }

private:
    CapacityCreditParameters parameters_;
};

}  // namespace Trelvik::Core::Jorv
