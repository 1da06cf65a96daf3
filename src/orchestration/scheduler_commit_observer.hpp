#pragma once
// Told of each committed transition, after the engine committed. Must not throw: an exception would
// leave the scheduler's run mid-transition.

#include <span>

#include "orchestration/message.hpp"
#include "orchestration/work.hpp"

namespace Trelvik::Core::Orchestration {

class ISchedulerCommitObserver {
public:
    virtual ~ISchedulerCommitObserver() = default;
    // `requests` are exactly what was handed to the bus, in order; ids[i] is the id the bus gave
    // requests[i].
    virtual void onCommit(const WorkItem& item, std::span<const PublishRequest> requests,
                          std::span<const MessageId> ids) = 0;
};

}  // namespace Trelvik::Core::Orchestration
