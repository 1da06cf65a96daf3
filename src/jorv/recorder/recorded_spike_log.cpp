/*
 * Keeps spikes in a ring of flat entries and their phases in one queue. Phases have running
 * indices that dropping does not change, so an entry stores just where its phases start; they end
 * where the next entry's start. A push makes room first, then adds the entry, then its phases.
 */
#include "jorv/recorder/recorded_spike_log.hpp"

#include <algorithm>

namespace Trelvik::Core::Jorv {

// The ring is reserved whole at once: its pages are touched only as spikes arrive, and a ring grown
// step by step would leave the allocator the holes of its smaller sizes.
RecordedSpikeLog::RecordedSpikeLog(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
    ring_.reserve(limit_);
}

void RecordedSpikeLog::push(NodeId neuron, std::uint32_t tag, ModelTime time,
                            std::span<const PhaseReading> phases, CauseRef cause) {
    if (kept_ >= limit_) {
        // A limit of 160 drops 10 at once, a limit of 8 drops 1.
        dropOldest(kept_ - limit_ + std::max<std::size_t>(limit_ / 16, 1));
    }
    // firstPhase is the current end of the phase list, so the entry is built before its phases go
    // in.
    append({.neuron = neuron,
            .time = time,
            .causeHandle = cause.handle,
            .firstPhase = phaseBase_ + phases_.size(),
            .tag = tag,
            .causePresent = cause.present});
    phases_.insert(phases_.end(), phases.begin(), phases.end());
}

void RecordedSpikeLog::append(const Entry& entry) {
    if (ring_.size() < limit_) {
        ring_.push_back(entry);
        kept_ += 1;
        return;
    }
    // The ring is at its limit and push has made room, so this slot holds a dropped entry.
    ring_[(head_ + kept_) % ring_.size()] = entry;
    kept_ += 1;
}

void RecordedSpikeLog::dropOldest(std::size_t count) {
    head_ = (head_ + count) % ring_.size();
    kept_ -= count;
    dropped_ += count;
    // Reads the new oldest entry, so head_ and kept_ must already be updated. With a limit of 1
    // none is left and all phases go.
    const std::uint64_t firstKept = kept_ > 0 ? entry(0).firstPhase : phaseBase_ + phases_.size();
    phases_.erase(phases_.begin(), phases_.begin() + static_cast<std::ptrdiff_t>(firstKept - phaseBase_));
    phaseBase_ = firstKept;
}

void RecordedSpikeLog::restore(const std::vector<RecordedSpike>& spikes) {
    ring_.clear();
    head_ = 0;
    kept_ = 0;
    phases_.clear();
    phaseBase_ = 0;
    const std::size_t skipped = spikes.size() > limit_ ? spikes.size() - limit_ : 0;
    for (std::size_t i = skipped; i < spikes.size(); ++i) {
        const RecordedSpike& spike = spikes[i];
        push(spike.neuron, spike.tag, spike.time, spike.phases, spike.cause);
    }
    // Restoring 130 spikes into a limit of 100 skips 30, and the pushes above drop none.
    dropped_ = skipped;
}

RecordedSpike RecordedSpikeLog::operator[](std::size_t i) const {
    const Entry& e = entry(i);
    const std::uint64_t end = i + 1 < kept_ ? entry(i + 1).firstPhase : phaseBase_ + phases_.size();
    const auto first = phases_.begin() + static_cast<std::ptrdiff_t>(e.firstPhase - phaseBase_);
    return {.neuron = e.neuron,
            .tag = e.tag,
            .time = e.time,
            .phases = {first, first + static_cast<std::ptrdiff_t>(end - e.firstPhase)},
            .cause = {.handle = e.causeHandle, .present = e.causePresent}};
}

}  // namespace Trelvik::Core::Jorv
