#pragma once
// The streams (name, 0..n-1) of one RandomContext with their states side by side in one array, for a
// consumer that reads and advances one stream per item at every step (a neuron's stream per window):
// it then reads an array indexed by the item instead of a stream reached through a pointer. A counted
// stream (mode none) advanced within reach only moves its state in the block, so the context's copy
// lags until storeStates; any other advance writes the block's state to the context, steps the stream
// there, and takes back where it ended, failures included. The block borrows the context: load it again
// after the context is restored or replaced, and store before anything reads the context's states.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "random/random_context.hpp"
#include "random/random_stream.hpp"

namespace Trelvik::Core::Runtime {

class RandomStreamBlock {
public:
    // Takes streams (name, 0..count-1) of `context`, created where absent, and their states.
    void load(RandomContext& context, std::string_view name, std::uint64_t count);

    std::uint64_t size() const { return states_.size(); }
    std::uint64_t state(std::uint64_t index) const { return states_[index]; }
    const std::uint64_t* stateAddress(std::uint64_t index) const { return &states_[index]; }

    // Whether advance(index, target) only sets the block's state: it then touches nothing else and
    // cannot throw, so distinct streams may be advanced on several threads at once.
    bool advancesInPlace(std::uint64_t index, std::uint64_t target) const {
        return counted_ && RandomContext::withinCountedReach(states_[index], target);
    }
    // RandomContext::advanceToRawState for stream `index`, with its errors.
    void advance(std::uint64_t index, std::uint64_t target) {
        if (advancesInPlace(index, target)) {
            states_[index] = target;
            return;
        }
        advanceInContext(index, target);
    }
    // Brings the context's states up to the block's.
    void storeStates() const;

private:
    void advanceInContext(std::uint64_t index, std::uint64_t target);

    RandomContext* context_ = nullptr;
    std::string name_;
    std::vector<std::uint64_t> states_;
    std::vector<RandomStream*> streams_;
    // Every stream of the block only counts its draws.
    bool counted_ = true;
};

}  // namespace Trelvik::Core::Runtime
