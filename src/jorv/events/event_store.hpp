#pragma once
// The pending events of a window engine, drained one window at a time. Handles come from one monotone
// counter shared by insert and reserveSequence and are never reused. A neuron's spontaneous-firing
// candidate goes through replaceCandidate, so a store may keep it apart from the other events; it is a
// kind-1 event like any other to every other call.

#include <cstdint>
#include <span>
#include <vector>

#include "jorv/base/blob_reader.hpp"
#include "jorv/events/event_sink.hpp"
#include "jorv/events/jorv_event.hpp"

namespace Trelvik::Core::Jorv {

class IEventStore : public IEventSink {
public:
    virtual const char* name() const = 0;
    // Stores an event under a handle taken earlier from reserveSequence; the counter does not move.
    virtual std::uint64_t insertReserved(const JorvEvent& event) = 0;
    // The first of n consecutive handles, taken from the counter.
    virtual std::uint64_t reserveSequence(std::uint64_t n) = 0;
    // The handle the next insert would assign.
    virtual std::uint64_t nextSequence() const = 0;
    // True when `handle` was live; its event then never comes out of the store.
    virtual bool cancel(std::uint64_t handle) = 0;
    // Cancels `previous`, the target's earlier candidate handle (kNoCauseHandle for none; one already
    // drained is fine), then for time >= 0 stores the kind-1 event {time, source = target, target,
    // value = bound} as insert does and returns its handle; kNoCauseHandle when time < 0.
    virtual std::uint64_t replaceCandidate(NodeId target, std::uint64_t previous, ModelTime time,
                                           double bound) {
        if (previous != kNoCauseHandle) {
            cancel(previous);
        }
        if (time < 0) {
            return kNoCauseHandle;
        }
        return insert(candidateEventOf(target, time, bound));
    }
    // After a load, handlesByTarget[t] is target t's candidate handle (kNoCauseHandle for none); a store
    // that keeps candidates apart takes the matching stored events back as candidates.
    virtual void adoptCandidates(std::span<const std::uint64_t> handlesByTarget) { (void)handlesByTarget; }
    virtual bool empty() const = 0;
    // The next window [windowStart, windowEnd) that holds live events and starts before `until`, its
    // events in (time, handle) order in `out`; false when there is none.
    virtual bool nextWindow(ModelTime until, std::vector<JorvEvent>& out, ModelTime& windowStart,
                            ModelTime& windowEnd) = 0;
    virtual std::vector<std::uint8_t> saveCheckpoint() const = 0;
    // Restores from a blob starting at the cursor's position; false leaves the store unchanged.
    virtual bool loadCheckpoint(BlobCursor cursor) = 0;
};

}  // namespace Trelvik::Core::Jorv
