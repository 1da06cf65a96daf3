#pragma once
// Tells whether asynchronous work that produced a payload has finished. Shared between the producer and
// whoever waits on it.

namespace Trelvik::Core::Orchestration {

class ICompletionFence {
public:
    virtual ~ICompletionFence() = default;
    virtual bool isComplete() const = 0;
};

}  // namespace Trelvik::Core::Orchestration
