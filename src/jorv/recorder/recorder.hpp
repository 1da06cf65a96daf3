#pragma once
// Recorder: what a run keeps for looking at afterwards. It records committed spikes with their causes,
// samples of the network at the runtime's observer sample events (the contents chosen by feature
// codes, RecordSpec), per-neuron input sums and spike counts between samples, and optionally a
// ReturnTraceBank of the inputs. While it keeps causes it also holds a map from every event handle it
// saw to that event's cause, and refuses a spike or event whose cause it never saw (BrokenCausalTrace),
// so every recorded spike can be traced back to its origin. Inputs start such chains: their handles are
// recorded as causes without a parent.
//
// The recorder owns everything it holds. Spikes and samples only record: it keeps the most recent
// kRecordedSpikeLimit spikes and kRecordedSampleLimit samples, dropping the oldest first and counting
// the drops. The cause map keeps every entry a check can still read (an event's, until the window that
// delivers it is committed) and, beside them, the most recently delivered ones up to
// kDeliveredCauseLimit, so a spike's chain can be walked back afterwards as far as those reach. A throw
// leaves earlier records in place.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jorv/base/bounded_log.hpp"
#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"
#include "jorv/dynamics/oscillator_bank.hpp"
#include "jorv/dynamics/return_trace_bank.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/recorder/handle_cause_map.hpp"
#include "jorv/recorder/record_spec.hpp"
#include "jorv/recorder/recorded_spike_log.hpp"
#include "jorv/recorder/recorder_records.hpp"

namespace Trelvik::Core::Jorv {

// The most recent committed spikes a recorder keeps.
inline constexpr std::size_t kRecordedSpikeLimit = std::size_t{1} << 16;
// The most recent samples a recorder keeps (each holds its recorded columns, N values apiece).
inline constexpr std::size_t kRecordedSampleLimit = 256;
// The most recently delivered events whose causes the map keeps beyond those a check still reads.
inline constexpr std::size_t kDeliveredCauseLimit = std::size_t{1} << 16;

// The limits a recorder is built with; tests choose small ones.
struct RecorderLimits {
    std::size_t spikes = kRecordedSpikeLimit;
    std::size_t samples = kRecordedSampleLimit;
    std::size_t deliveredCauses = kDeliveredCauseLimit;
};

// The running sums of the three input feature codes, in code order (7, 8, 9).
using InputSums = std::array<std::vector<double>, 3>;

class Recorder {
public:
    // Throws std::invalid_argument "recorder sample interval must not be negative" and "recorder
    // explicit sample times must be positive and strictly increasing".
    explicit Recorder(RecordSpec spec, RecorderLimits limits = {});

    const RecordSpec& spec() const { return spec_; }
    bool hasFeature(std::uint8_t code) const { return features_.test(code); }

    // Creates the return trace bank on the first call when time constants are configured; later calls
    // must give the same count (std::logic_error "recorder return trace neuron count changed").
    void ensureReturnTraces(std::uint64_t neuronCount);

    // While causes are kept: a present cause must have been recorded (BrokenCausalTrace "recorder cause
    // was never recorded"); then the handle maps to the cause.
    void recordCause(std::uint64_t handle, CauseRef cause);
    // Records each input event's handle as a cause without a parent.
    void recordInputCauses(std::span<const std::uint64_t> handles);
    // Records the event's cause, and takes a sample when it is an observer sample event.
    void observe(const JorvEvent& event, const SampleView& view, CauseRef cause);
    // Adds a window's delivered events to the input sums and the return traces; called once the
    // window is committed, so their causes are needed by no further check. Throws std::out_of_range
    // "recorder input target is outside the network" at the first event whose target is not below
    // neuronCount.
    void observeInputs(std::span<const JorvEvent> events, std::uint64_t neuronCount);
    // One committed spike. While causes are kept a present cause must have been recorded
    // (BrokenCausalTrace "recorder spike cause <handle> was never recorded"). The phases are those of
    // the oscillators the bank lists for the neuron, none without a bank.
    void recordSpike(NodeId neuron, ModelTime time, CauseRef cause, std::uint32_t tag,
                     const OscillatorBank* bank);

    // The kept spikes and samples, oldest first.
    const RecordedSpikeLog& spikes() const { return spikes_; }
    std::span<const RecordedSample> samples() const { return samples_.entries(); }
    // Since construction or the last restore.
    std::uint64_t droppedSpikes() const { return spikes_.dropped(); }
    std::uint64_t droppedSamples() const { return samples_.dropped(); }
    std::uint64_t droppedCauses() const { return droppedCauses_; }
    std::size_t causeCount() const { return causes_.size(); }
    // The recorded cause of an event, or null; valid until the next change.
    const CauseRef* causeOf(std::uint64_t handle) const;
    // The whole cause map, ascending by handle.
    std::vector<std::pair<std::uint64_t, CauseRef>> causesByHandle() const;
    const InputSums& inputSums() const { return inputSums_; }
    const ReturnTraceBank* returnTraces() const { return returnTraces_ ? &*returnTraces_ : nullptr; }
    ReturnTraceBank* returnTraces() { return returnTraces_ ? &*returnTraces_ : nullptr; }

    // Checkpoint restore: replaces the spikes, samples and cause map, or the running input sums. Spike
    // times kept for spike bins are not part of a checkpoint and stay as they are. A restored entry
    // joins the delivered ones when its event is delivered after the restore.
    void restoreRecords(const std::vector<RecordedSpike>& spikes, std::vector<RecordedSample> samples,
                        std::span<const std::pair<std::uint64_t, CauseRef>> causes);
    void restoreInputSums(InputSums sums);

private:
    void takeSample(ModelTime t, const SampleView& view);
    std::vector<double> takeSpikeBins(ModelTime t, std::uint64_t neuronCount);
    std::vector<double> takeInputSum(std::size_t which, std::uint64_t neuronCount);
    void sampleReturnTraces(ModelTime t, std::uint64_t neuronCount, RecordedSample& sample) const;

    RecordSpec spec_;
    std::bitset<256> features_;
    void forgetDelivered(std::span<const JorvEvent> events);

    RecorderLimits limits_;
    RecordedSpikeLog spikes_;
    BoundedLog<RecordedSample> samples_;
    // Per neuron, ascending spike times not yet counted in a sample (spike-bin feature only).
    std::vector<std::vector<ModelTime>> spikeTimes_;
    InputSums inputSums_;
    std::optional<ReturnTraceBank> returnTraces_;
    HandleCauseMap causes_;
    // Handles of delivered events still in causes_, in delivery order.
    std::deque<std::uint64_t> delivered_;
    std::uint64_t droppedCauses_ = 0;
};

}  // namespace Trelvik::Core::Jorv
