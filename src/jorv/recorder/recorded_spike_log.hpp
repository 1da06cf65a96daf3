#pragma once
// RecordedSpikeLog: the recorder's committed spikes, kept as a BoundedLog of them would keep them (the
// most recent `limit`; appending to a full log first drops its oldest sixteenth, at least one; the drops
// counted since construction or the last restore), in a compact form. A long run holds the full log
// all the time, so a spike is one flat record in a ring that never outgrows the limit, and its
// oscillator phases, none in most networks, lie in one shared list beside the ring. Reading a spike
// builds its RecordedSpike value. The log owns everything it holds.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/recorder/recorder_records.hpp"

namespace Trelvik::Core::Jorv {

class RecordedSpikeLog {
public:
    // A limit of 0 is taken as 1.
    explicit RecordedSpikeLog(std::size_t limit);

    void push(NodeId neuron, std::uint32_t tag, ModelTime time, std::span<const PhaseReading> phases,
              CauseRef cause);
    // Takes the spikes given, dropping the oldest beyond the limit, and nothing else.
    void restore(const std::vector<RecordedSpike>& spikes);

    // The kept spikes, oldest first; `i` must be below size().
    std::size_t size() const { return kept_; }
    bool empty() const { return kept_ == 0; }
    RecordedSpike operator[](std::size_t i) const;
    RecordedSpike back() const { return (*this)[kept_ - 1]; }

    std::size_t limit() const { return limit_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Entry {
        NodeId neuron = 0;
        ModelTime time = 0;
        std::uint64_t causeHandle = 0;
        // The index of its first phase in the phases pushed since construction or the last restore.
        std::uint64_t firstPhase = 0;
        std::uint32_t tag = 0;
        bool causePresent = false;
    };

    const Entry& entry(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
    void append(const Entry& entry);
    void dropOldest(std::size_t count);

    std::size_t limit_;
    // Grows to the limit, then wraps; until it wraps head_ is 0 and the spikes fill it.
    std::vector<Entry> ring_;
    std::size_t head_ = 0;
    std::size_t kept_ = 0;
    // The phases of the kept spikes, in spike order; phases_[0] has the index phaseBase_.
    std::deque<PhaseReading> phases_;
    std::uint64_t phaseBase_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace Trelvik::Core::Jorv
