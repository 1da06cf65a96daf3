#pragma once
// ReturnTraceBank: for every neuron, exponentially decaying traces of the input it received, on three
// channels (0 excitatory deliveries, 1 inhibitory deliveries, 2 sensory input) and K time constants at
// once. Every time constant of a channel receives the full amplitude of an input; they differ only in
// how fast they forget. Values decay lazily from each neuron's last update time, without a flush to
// zero, and the bank saves itself as the checksummed "JORVRTB1" blob.
//
// Neuron times only move forward. Every failing operation changes nothing.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/blob_writer.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kReturnTraceChannels = 3;

// One neuron's values at one time: per channel, one value per time constant.
struct ReturnTraceSample {
    std::array<std::vector<double>, kReturnTraceChannels> channels;
};

class ReturnTraceBank {
public:
    // Throws InvalidReturnTrace for no neuron, no time constant or a constant <= 0, in that order, and
    // std::length_error when 3 x N x K values cannot be addressed.
    ReturnTraceBank(std::uint64_t neuronCount, std::vector<ModelTime> timeConstants);

    std::uint64_t neuronCount() const { return neuronCount_; }
    const std::vector<ModelTime>& timeConstants() const { return timeConstants_; }

    // Decays the neuron's values to t and adds x to every time constant of the channel. Throws
    // std::out_of_range "return trace neuron is outside the bank", InvalidReturnTrace "return trace
    // advanced into the past" for t before the neuron's last update, then std::out_of_range "return
    // trace channel does not exist", InvalidReturnTrace "return trace amplitude must be finite", and
    // "return trace value must stay finite" when a sum would overflow (a bank holding an infinity could
    // not load its own blob).
    void add(NodeId neuron, ModelTime t, std::uint8_t channel, double x);
    // The neuron's values decayed to t; the first two checks of add apply.
    ReturnTraceSample sample(NodeId neuron, ModelTime t) const;

    Blob saveCheckpoint() const;
    // Refuses (changing nothing) a wrong checksum, another N, K or time constant, a value that is not
    // finite, and any byte beyond the stated layout. Last update times are taken as stored.
    bool loadCheckpoint(std::span<const std::uint8_t> bytes);

private:
    std::size_t slot(NodeId neuron, std::size_t channel, std::size_t k) const;
    void checkAccess(NodeId neuron, ModelTime t) const;
    double valueAt(std::size_t index, std::size_t k, ModelTime t, ModelTime last) const;

    std::uint64_t neuronCount_;
    std::vector<ModelTime> timeConstants_;
    std::vector<ModelTime> lastUpdate_;
    std::vector<double> values_;
};

}  // namespace Trelvik::Core::Jorv
