#pragma once
// The input channels of a JORV runtime and what each has received. Channels are added while the
// runtime is built and keep their index (the order of addition); afterwards injections change only the
// stats, and only a checkpoint restore changes a channel's gain, connected bit or stats. Injected
// events go to a caller-supplied sink, which must outlive the call only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "jorv/events/event_sink.hpp"
#include "jorv/events/input_channel.hpp"

namespace Trelvik::Core::Jorv {

struct InputChannelStats {
    std::uint64_t injections = 0;  // accepted injections
    std::uint64_t eventsScheduled = 0;
    std::uint64_t injectionsDropped = 0;  // accepted while not connected
    ModelTime lastInjectionTime = -1;     // -1 before the first injection
};

class InputChannelBank {
public:
    // Throws InvalidModality for an empty or repeated name, no targets, a negative delay, a gain that is
    // not finite, or a repeated target, in that order. Returns the new channel's index.
    std::uint64_t add(InputChannel channel);

    std::size_t size() const { return channels_.size(); }
    const InputChannel& channel(std::size_t index) const { return channels_.at(index); }
    const InputChannelStats& stats(std::size_t index) const { return stats_.at(index); }
    bool connected(std::size_t index) const { return connected_.at(index); }

    std::optional<std::uint64_t> indexOf(std::string_view name) const;
    // Throws InvalidModality "unknown input channel <name>".
    std::uint64_t lookup(std::string_view name) const;

    // One sensory input event per target of the named channel at time + delay with value x gain, in
    // target order; returns their handles. Throws InvalidModality for an unknown channel, a value that is
    // not finite, a negative time or a time before the channel's last injection (changing nothing), and
    // TimeOverflow when time + delay leaves the int64 range (after counting the injection).
    std::vector<std::uint64_t> inject(std::string_view name, ModelTime time, double value, IEventSink& sink);

    // Puts back a channel's restored state; false (changing nothing) for an index outside the bank, a
    // gain that is not finite, or a last injection time below -1.
    bool restoreChannelState(std::size_t index, double gain, bool connected, const InputChannelStats& stats);

private:
    std::vector<InputChannel> channels_;
    std::vector<bool> connected_;
    std::vector<InputChannelStats> stats_;
};

}  // namespace Trelvik::Core::Jorv
