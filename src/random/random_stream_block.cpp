/*
 * Gathers stream states into an array and keeps pointers to the streams they came from. Between
 * load and storeStates the array is authoritative. advanceInContext syncs one stream both ways
 * around a step made by the context.
 */
#include "random/random_stream_block.hpp"

namespace Trelvik::Core::Runtime {

void RandomStreamBlock::load(RandomContext& context, std::string_view name, std::uint64_t count) {
    context_ = &context;
    name_.assign(name);
    states_.resize(count);
    streams_.resize(count);
    counted_ = true;
    for (std::uint64_t i = 0; i < count; ++i) {
        RandomStream& stream = context.streamForAdvance(name, i);
        streams_[i] = &stream;
        states_[i] = stream.state;
        // One recording or replaying stream sends every advance through advanceInContext.
        counted_ = counted_ && stream.mode == RandomStreamMode::none;
    }
}

void RandomStreamBlock::storeStates() const {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        streams_[i]->state = states_[i];
    }
}

void RandomStreamBlock::advanceInContext(std::uint64_t index, std::uint64_t target) {
    RandomStream& stream = *streams_[index];
    // The context computes the draw count from its own copy, which may lag.
    stream.state = states_[index];
    try {
        context_->advanceStream(stream, name_, target);
    } catch (...) {
        // The draws stepped before the failure stay applied, as in the context.
        states_[index] = stream.state;
        throw;
    }
    states_[index] = stream.state;
}

}  // namespace Trelvik::Core::Runtime
