/*
 * Keeps per-neuron spike totals by adding only the fires past the last counted time. update checks
 * that the log still extends what was counted, and otherwise clears the totals and recounts
 * through countFrom.
 */
#include "jorv_artifact/spike_count_ledger.hpp"

#include <algorithm>

namespace Trelvik::Core::Orchestration {

void SpikeCountLedger::update(std::span<const Jorv::FireRecord> fires, std::uint64_t neuronCount) {
    // After this reset any_ is false, so the whole log counts as fresh.
    if (counts_.size() != neuronCount) {
        reset();
        counts_.assign(static_cast<std::size_t>(neuronCount), 0);
    }
    const auto later = any_ ? std::upper_bound(fires.begin(), fires.end(), countedThrough_,
                                               [](Jorv::ModelTime t, const Jorv::FireRecord& fire) {
                                                   return t < fire.time;
                                               })
                            : fires.begin();
    const auto fresh = static_cast<std::uint64_t>(fires.end() - later);
    // With 10 fires counted and 3 later ones, a log of 13 is extended; a log of 12 is recounted.
    if (counted_ + fresh != fires.size()) {
        reset();
        countFrom(fires);
        return;
    }
    countFrom(fires.subspan(fires.size() - fresh));
}

void SpikeCountLedger::countFrom(std::span<const Jorv::FireRecord> fires) {
    for (const Jorv::FireRecord& fire : fires) {
        // Fires of neurons out of range are skipped but still enter counted_, which is compared
        // with the log's length.
        if (fire.neuron < counts_.size()) {
            counts_[fire.neuron] += 1;
        }
    }
    counted_ += fires.size();
    if (!fires.empty()) {
        any_ = true;
        countedThrough_ = fires.back().time;
    }
}

void SpikeCountLedger::reset() {
    std::fill(counts_.begin(), counts_.end(), 0);
    counted_ = 0;
    any_ = false;
    countedThrough_ = 0;
}

std::uint64_t SpikeCountLedger::count(std::uint64_t neuron) const {
    return neuron < counts_.size() ? counts_[neuron] : 0;
}

}  // namespace Trelvik::Core::Orchestration
