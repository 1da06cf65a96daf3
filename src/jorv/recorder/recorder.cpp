/*
 * Collects event causes, committed spikes and samples of network state during a run. While causes
 * are recorded, one must be known before an event or spike names it, or the call throws. Between
 * samples, observeInputs and recordSpike gather input sums and spike times; an observer event then
 * makes takeSample copy the view, move the gathered values into a sample and start them anew.
 * Causes of delivered events stay until a limit pushes the oldest out.
 */
#include "jorv/recorder/recorder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// These index inputSums_, the sample's sum fields and the return trace channels alike, so the
// order must agree in all of them.
constexpr std::size_t kExcitatory = 0;
constexpr std::size_t kInhibitory = 1;
constexpr std::size_t kSensory = 2;

// Relies on the three input feature codes being consecutive: kInhibitory, 1, gives 7 + 1 = 8,
// kInhibitoryInput.
constexpr std::uint8_t inputSumCode(std::size_t which) {
    return static_cast<std::uint8_t>(RecordFeature::kExcitatoryInput + which);
}

bool validSampleTimes(const std::vector<ModelTime>& times) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i] <= 0 || (i > 0 && times[i] <= times[i - 1])) {
            return false;
        }
    }
    return true;
}

std::vector<double> copyOf(std::span<const double> values) {
    return {values.begin(), values.end()};
}

// Only lengthens: values already gathered stay, and new elements start at zero or empty.
template <typename T>
void growTo(std::vector<T>& list, std::uint64_t size) {
    if (list.size() < size) {
        list.resize(static_cast<std::size_t>(size));
    }
}

}  // namespace

Recorder::Recorder(RecordSpec spec, RecorderLimits limits)
    : spec_(std::move(spec)), limits_(limits), spikes_(limits.spikes), samples_(limits.samples) {
    if (spec_.sampleEvery < 0) {
        throw std::invalid_argument("recorder sample interval must not be negative");
    }
    if (!validSampleTimes(spec_.sampleTimes)) {
        throw std::invalid_argument(
            "recorder explicit sample times must be positive and strictly increasing");
    }
    for (const std::uint8_t code : spec_.features) {
        features_.set(code);
    }
}

// The bank is built on first use, when the neuron count is known, and the count is fixed from then
// on. Without time constants it stays unset, which callers test for.
void Recorder::ensureReturnTraces(std::uint64_t neuronCount) {
    if (spec_.returnTraceTimeConstants.empty()) {
        return;
    }
    if (!returnTraces_) {
        returnTraces_.emplace(neuronCount, spec_.returnTraceTimeConstants);
        return;
    }
    if (returnTraces_->neuronCount() != neuronCount) {
        throw std::logic_error("recorder return trace neuron count changed");
    }
}

void Recorder::recordCause(std::uint64_t handle, CauseRef cause) {
    if (spec_.recordCauses == 0) {
        return;
    }
    // Checked before the insertion, so a new event cannot name itself. A cause that
    // forgetDelivered has dropped fails here as well.
    if (cause.present && !causes_.contains(cause.handle)) {
        throw BrokenCausalTrace("recorder cause was never recorded");
    }
    causes_.insertOrAssign(handle, cause);
}

// Gives inputs from outside an entry with a default cause, so that events they lead to can name
// them.
void Recorder::recordInputCauses(std::span<const std::uint64_t> handles) {
    for (const std::uint64_t handle : handles) {
        recordCause(handle, CauseRef{});
    }
}

void Recorder::observe(const JorvEvent& event, const SampleView& view, CauseRef cause) {
    recordCause(event.handle, cause);
    if (event.kind == EventKind::kObserverSample) {
        takeSample(event.time, view);
    }
}

void Recorder::observeInputs(std::span<const JorvEvent> events, std::uint64_t neuronCount) {
    ensureReturnTraces(neuronCount);
    forgetDelivered(events);
    for (std::size_t which = 0; which < inputSums_.size(); ++which) {
        if (hasFeature(inputSumCode(which))) {
            growTo(inputSums_[which], neuronCount);
        }
    }
    for (const JorvEvent& event : events) {
        if (event.target >= neuronCount) {
            throw std::out_of_range("recorder input target is outside the network");
        }
        const double v = event.value;
        std::size_t which = 0;
        if (event.kind == EventKind::kSynapticDelivery) {
            // A zero delivery counts as excitatory; inhibitory sums add negative values and keep
            // their sign.
            which = v >= 0.0 ? kExcitatory : kInhibitory;
        } else if (event.kind == EventKind::kSensoryInput) {
            which = kSensory;
        } else {
            // Other kinds add to no sum or trace, though forgetDelivered has already queued their
            // handles.
            continue;
        }
        // A NaN delivery is neither excitatory nor inhibitory: it joins no sum, and the trace bank refuses
        // it.
        const bool joinsSum = which != kInhibitory || v < 0.0;
        if (joinsSum && hasFeature(inputSumCode(which))) {
            inputSums_[which][event.target] += v;
        }
        if (returnTraces_) {
            returnTraces_->add(event.target, event.time, static_cast<std::uint8_t>(which), v);
        }
    }
}

// Delivered events' causes are kept for looking at afterwards, up to their limit, oldest delivered
// dropped first; entries of events still to come are never dropped.
void Recorder::forgetDelivered(std::span<const JorvEvent> events) {
    if (spec_.recordCauses == 0) {
        return;
    }
    for (const JorvEvent& event : events) {
        // A handle without an entry is not queued, so it takes up none of the limit.
        if (causes_.contains(event.handle)) {
            delivered_.push_back(event.handle);
        }
    }
    while (delivered_.size() > limits_.deliveredCauses) {
        // With a limit of 2 and handles 5, 6, 7 delivered in that order, 5 goes. Adding erase's
        // result counts a handle queued twice once.
        droppedCauses_ += causes_.erase(delivered_.front());
        delivered_.pop_front();
    }
}

void Recorder::recordSpike(NodeId neuron, ModelTime time, CauseRef cause, std::uint32_t tag,
                           const OscillatorBank* bank) {
    // Tested before anything is stored, so a refused spike leaves no trace in the bins or the log.
    if (spec_.recordCauses != 0 && cause.present && !causes_.contains(cause.handle)) {
        throw BrokenCausalTrace("recorder spike cause " + std::to_string(cause.handle) +
                                " was never recorded");
    }
    if (hasFeature(RecordFeature::kSpikeBin)) {
        growTo(spikeTimes_, neuron + 1);
        std::vector<ModelTime>& times = spikeTimes_[neuron];
        // Keeps the times ascending even if spikes come out of order, as the binary search in
        // takeSpikeBins needs.
        times.insert(std::upper_bound(times.begin(), times.end(), time), time);
    }
    if (spec_.recordSpikes != 0) {
        // The temporary phase list lives until push returns, and push copies from it.
        spikes_.push(neuron, tag, time, bank ? bank->neuronPhases(neuron, time) : std::vector<PhaseReading>{},
                     cause);
    }
}

// Counts and removes the spikes up to and including t; later ones wait for the next sample. Times
// 1, 3, 5 with t = 3 give a bin of 2 and leave 5.
std::vector<double> Recorder::takeSpikeBins(ModelTime t, std::uint64_t neuronCount) {
    growTo(spikeTimes_, neuronCount);
    std::vector<double> bins(static_cast<std::size_t>(neuronCount));
    for (std::size_t i = 0; i < bins.size(); ++i) {
        std::vector<ModelTime>& times = spikeTimes_[i];
        const auto counted = std::upper_bound(times.begin(), times.end(), t);
        bins[i] = static_cast<double>(counted - times.begin());
        times.erase(times.begin(), counted);
    }
    return bins;
}

// Returns the sums since the last sample and zeroes them in place, so a second call straight after
// yields zeros.
std::vector<double> Recorder::takeInputSum(std::size_t which, std::uint64_t neuronCount) {
    std::vector<double>& sums = inputSums_[which];
    growTo(sums, neuronCount);
    std::vector<double> taken = sums;
    std::fill(sums.begin(), sums.end(), 0.0);
    return taken;
}

// Needs returnTraces_ to be set. Values are laid out neuron by neuron in each channel's list: with
// two values per neuron, those of neuron 3 start at index 6.
void Recorder::sampleReturnTraces(ModelTime t, std::uint64_t neuronCount, RecordedSample& sample) const {
    std::vector<double>* lists[kReturnTraceChannels] = {
        &sample.returnTraceExcitatory, &sample.returnTraceInhibitory, &sample.returnTraceSensory};
    for (std::uint64_t i = 0; i < neuronCount; ++i) {
        const ReturnTraceSample values = returnTraces_->sample(i, t);
        for (std::size_t c = 0; c < kReturnTraceChannels; ++c) {
            lists[c]->insert(lists[c]->end(), values.channels[c].begin(), values.channels[c].end());
        }
    }
}

// A feature that is not chosen leaves its field empty. Taking bins and sums clears them, so a
// sample covers just the span since the one before.
void Recorder::takeSample(ModelTime t, const SampleView& view) {
    const std::uint64_t n = view.neuronCount;
    RecordedSample sample;
    sample.time = t;
    if (hasFeature(RecordFeature::kMembrane)) {
        sample.membrane = copyOf(view.membrane);
    }
    if (hasFeature(RecordFeature::kAdaptation)) {
        sample.adaptation = copyOf(view.adaptation);
    }
    if (hasFeature(RecordFeature::kRefractoryRemaining)) {
        sample.refractoryRemaining = copyOf(view.refractoryRemaining);
    }
    if (hasFeature(RecordFeature::kPendingCandidateTime)) {
        sample.pendingCandidateTime = copyOf(view.pendingCandidateTime);
    }
    if (hasFeature(RecordFeature::kSpikeBin)) {
        sample.spikeBins = takeSpikeBins(t, n);
    }
    std::vector<double>* sums[] = {&sample.excitatoryInput, &sample.inhibitoryInput, &sample.sensoryInput};
    for (std::size_t which = 0; which < inputSums_.size(); ++which) {
        if (hasFeature(inputSumCode(which))) {
            *sums[which] = takeInputSum(which, n);
        }
    }
    // Needed here too, since a sample may be taken before any input was observed.
    ensureReturnTraces(n);
    if (returnTraces_) {
        sampleReturnTraces(t, n, sample);
    }
    if (hasFeature(RecordFeature::kPhase) && view.bank != nullptr) {
        for (const PhaseReading& reading : view.bank->allPhases(t)) {
            sample.oscillatorPhases.push_back(reading.phase);
        }
    }
    if (hasFeature(RecordFeature::kSynaptic)) {
        sample.synaptic = view.liveSynapses;
    }
    samples_.push(std::move(sample));
}

// Null when the handle was not recorded or its entry has been dropped; a later change to the map
// may invalidate the pointer.
const CauseRef* Recorder::causeOf(std::uint64_t handle) const {
    return causes_.find(handle);
}

std::vector<std::pair<std::uint64_t, CauseRef>> Recorder::causesByHandle() const {
    return causes_.entries();
}

void Recorder::restoreRecords(const std::vector<RecordedSpike>& spikes, std::vector<RecordedSample> samples,
                              std::span<const std::pair<std::uint64_t, CauseRef>> causes) {
    // Built aside and moved in below, so the current causes stay in place while the list is read.
    HandleCauseMap restored;
    // As a map built from the list would, the first of repeated handles wins.
    for (const auto& [handle, cause] : causes) {
        if (!restored.contains(handle)) {
            restored.insertOrAssign(handle, cause);
        }
    }
    spikes_.restore(spikes);
    samples_.restore(std::move(samples));
    causes_ = std::move(restored);
    // Restored causes count as not yet delivered: they fall under the limit only once
    // observeInputs sees their events. Gathered spike times, input sums and return traces are left
    // alone here.
    delivered_.clear();
    droppedCauses_ = 0;
}

// Lists shorter than the network are lengthened with zeros at their next use.
void Recorder::restoreInputSums(InputSums sums) {
    inputSums_ = std::move(sums);
}

}  // namespace Trelvik::Core::Jorv
