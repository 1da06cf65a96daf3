// Observer sampling of the window engine: the owner's declared sample times are reported exactly at
// their time, as if the run had stopped there. Between windows that is a decay of the committed states;
// inside a window each target's part of the window is run again on the processor up to the sample time
// (a shadow run) from the window's starting state and stream, so the sample lies on the trajectory the
// backend computed. Shadow runs change nothing in the engine.

#include <algorithm>

#include "jorv/base/jorv_errors.hpp"
#include "jorv/engine/window_engine.hpp"
#include "jorv/kernel/neuron_state_advance.hpp"
#include "jorv/kernel/target_window_kernel.hpp"

namespace Trelvik::Core::Jorv {

// Observer handles start here, above every handle a store hands out in practice.
inline constexpr std::uint64_t kFirstObserverHandle = 0x7FFFFFFFFFFFFFFFULL;

std::uint64_t WindowEngine::declareObserverEvent(const JorvEvent& event) {
    if (observerCursor_ != 0) {
        throw WindowEngineError("observer events must be declared before the run");
    }
    JorvEvent declared = event;
    declared.handle = kFirstObserverHandle + observerEvents_.size();
    // The new handle is the largest, so its place is after every event at or before its time: the
    // list stays in (time, handle) order, and an owner declaring in time order only appends.
    observerEvents_.insert(std::upper_bound(observerEvents_.begin(), observerEvents_.end(), declared, eventBefore),
                           declared);
    return declared.handle;
}

// Decays every shadow state to the sample's time and reports it with the pending candidate times.
void WindowEngine::observeSample(const JorvEvent& sample, std::vector<Kernel::State>& shadow) {
    for (std::size_t i = 0; i < shadow.size(); ++i) {
        advanceTracePair(shadow[i], neurons_[i], sample.time);
    }
    observer_->observeSampleDetailed(sample, shadow, pending_, graph_);
}

void WindowEngine::sampleBefore(ModelTime t) {
    while (observer_ != nullptr && observerCursor_ < observerEvents_.size() &&
           observerEvents_[observerCursor_].time < t) {
        const JorvEvent sample = observerEvents_[observerCursor_];
        observerCursor_ += 1;
        shadow_ = states_;
        pending_.resize(candidates_.size());
        std::transform(candidates_.begin(), candidates_.end(), pending_.begin(),
                       [](const PendingCandidate& c) { return c.time; });
        observeSample(sample, shadow_);
    }
}

void WindowEngine::sampleInWindow(ModelTime windowEnd) {
    const std::span<const JorvEvent> events(window_);
    std::size_t reported = 0;
    while (observer_ != nullptr && observerCursor_ < observerEvents_.size() &&
           observerEvents_[observerCursor_].time < windowEnd) {
        const JorvEvent sample = observerEvents_[observerCursor_];
        observerCursor_ += 1;
        const auto before = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(reported), events.end(),
                                         [&](const JorvEvent& e) { return e.time >= sample.time; });
        const auto upTo = static_cast<std::size_t>(before - events.begin());
        observer_->observeEvents(events.subspan(reported, upTo - reported), neurons_.size());
        reported = upTo;

        shadow_ = preWindowStates_;
        pending_.resize(candidates_.size());
        std::transform(candidates_.begin(), candidates_.end(), pending_.begin(),
                       [](const PendingCandidate& c) { return c.time; });
        for (const WindowWork& w : works_) {
            const Kernel::WindowEvent* first = windowEvents_.data() + w.first_event;
            const auto applied = static_cast<std::uint32_t>(
                std::find_if(first, first + w.event_count,
                             [&](const Kernel::WindowEvent& e) { return e.time >= sample.time; }) -
                first);
            const Kernel::WindowResult r =
                Kernel::processTargetWindow(w.state, w.rng_state, w.parameters, w.firing, first, applied,
                                            sample.time, horizon_, w.phase, w.pending_time, w.pending_bound);
            if (r.bound_violation != 0 || r.spike_overflow != 0) {
                throw WindowEngineError("observer shadow run violated neuron bounds");
            }
            shadow_[w.neuron] = r.state;
            pending_[w.neuron] = r.next_candidate_time;
        }
        observeSample(sample, shadow_);
    }
    if (observer_ != nullptr) {
        observer_->observeEvents(events.subspan(reported), neurons_.size());
    }
}

}  // namespace Trelvik::Core::Jorv
