#pragma once
// SpikeCountLedger: running per-neuron counts of a runtime's committed spikes, so a spike-count readout
// costs what it reads rather than the run's history. Windows commit in time order, so every fire
// committed after a read is later than every fire counted by it: a read counts only the fires of the
// sorted log past the last counted time. The log is counted again whole after reset (a restore) and
// whenever it does not hold exactly the counted fires plus the later ones. Plain values; one owner.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/model_time.hpp"
#include "jorv/events/fire_record.hpp"

namespace Trelvik::Core::Orchestration {

class SpikeCountLedger {
public:
    // Brings the counts up to `fires` (a fire log in (time, neuron) order over `neuronCount` neurons).
    void update(std::span<const Jorv::FireRecord> fires, std::uint64_t neuronCount);
    // The next update counts the log again from the start.
    void reset();
    // The committed spikes of `neuron` as of the last update.
    std::uint64_t count(std::uint64_t neuron) const;

private:
    void countFrom(std::span<const Jorv::FireRecord> fires);

    std::vector<std::uint64_t> counts_;
    std::uint64_t counted_ = 0;
    bool any_ = false;                 // whether a fire has been counted
    Jorv::ModelTime countedThrough_ = 0;  // the latest counted fire's time
};

}  // namespace Trelvik::Core::Orchestration
