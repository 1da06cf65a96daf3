#pragma once
// JorvEvent: something that will happen to a neuron at a model time, waiting in an event store. The
// store gives every event a unique handle from one counter; (time, handle) orders simultaneous events
// everywhere.

#include <cstdint>

#include "jorv/base/ids.hpp"
#include "jorv/base/model_time.hpp"

namespace Trelvik::Core::Jorv {

// Event kinds this system gives a meaning to. Every other kind byte is accepted and carried unchanged.
namespace EventKind {
// `source` is the sending neuron, `edge` the delivering synapse, `value` signed weight x edge gain.
inline constexpr std::uint8_t kSynapticDelivery = 0;
// A spontaneous-firing candidate of `target` (`source` = `target`); `value` is the hazard bound used.
inline constexpr std::uint8_t kSpontaneousCandidate = 1;
// Sensory input; `source` is kInputSourceBase plus the input's index, `value` the input amount.
inline constexpr std::uint8_t kSensoryInput = 3;
// A perturbation; nothing here produces one, and it is handled like sensory input.
inline constexpr std::uint8_t kPerturbation = 4;
// An observer sample time; declared to the window engine, never stored.
inline constexpr std::uint8_t kObserverSample = 5;
}  // namespace EventKind

// Input identifiers start here, apart from every neuron number.
inline constexpr std::uint64_t kInputSourceBase = 1'000'000;

// The cause handle of a spike that no event caused (a spontaneous spike); never handed out by a store.
inline constexpr std::uint64_t kNoCauseHandle = ~std::uint64_t{0};

struct JorvEvent {
    ModelTime time = 0;
    // Assigned by the store on insertion (a value passed in is ignored), or reserved in advance.
    std::uint64_t handle = 0;
    std::uint8_t kind = EventKind::kSynapticDelivery;
    NodeId source = 0;
    NodeId target = 0;
    EdgeId edge = 0;
    double value = 0.0;
    // Carried unchanged; 0 in every event this system produces.
    std::uint64_t extra = 0;

    friend bool operator==(const JorvEvent&, const JorvEvent&) = default;
};

// The kind-1 event of `target`'s spontaneous-firing candidate at `time`, drawn under `bound`.
inline JorvEvent candidateEventOf(NodeId target, ModelTime time, double bound) {
    JorvEvent event;
    event.time = time;
    event.kind = EventKind::kSpontaneousCandidate;
    event.source = target;
    event.target = target;
    event.value = bound;
    return event;
}

// The order of events everywhere: by time, then by handle.
inline bool eventBefore(const JorvEvent& a, const JorvEvent& b) {
    return a.time != b.time ? a.time < b.time : a.handle < b.handle;
}

}  // namespace Trelvik::Core::Jorv
