/*
 * Keeps input channels in three parallel vectors and turns each accepted injection into events. A
 * channel is validated once by add, and its position there becomes the index that lookup finds by
 * name and that inject and restoreChannelState use for all three vectors. Injection checks its
 * arguments, updates the stats, and then either drops the value or hands one event per target to
 * the sink.
 */
#include "jorv/events/input_channel_bank.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "jorv/base/jorv_errors.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Takes the list by value because sorting reorders it; the channel's own target order must
// survive, as inject emits events in it. After sorting, equal targets are neighbours: {7, 3, 7}
// becomes {3, 7, 7}.
bool repeatsTarget(std::vector<NodeId> targets) {
    std::sort(targets.begin(), targets.end());
    return std::adjacent_find(targets.begin(), targets.end()) != targets.end();
}

std::string channelText(std::string_view name) {
    return "input channel " + std::string(name);
}

}  // namespace

std::uint64_t InputChannelBank::add(InputChannel channel) {
    const std::string& name = channel.name;
    if (name.empty()) {
        throw InvalidModality("an input channel must be named");
    }
    if (indexOf(name)) {
        throw InvalidModality("duplicate input channel " + name);
    }
    if (channel.targets.empty()) {
        throw InvalidModality(
            channelText(name) +
            " reaches no neuron; a channel without targets could not be disconnected in any "
            "measurable way");
    }
    if (channel.delay < 0) {
        throw InvalidModality(channelText(name) + " has a negative delay");
    }
    if (!std::isfinite(channel.gain)) {
        throw InvalidModality(channelText(name) + " has a non-finite gain");
    }
    if (repeatsTarget(channel.targets)) {
        throw InvalidModality(channelText(name) + " repeats a target");
    }
    // Every check has passed by now, so a rejected channel leaves no trace. The local `name`
    // refers into `channel` and must not be read after this move.
    channels_.push_back(std::move(channel));
    connected_.push_back(true);
    stats_.push_back(InputChannelStats{});
    return channels_.size() - 1;
}

// Linear search by exact name; add refuses duplicates, so at most one channel can match.
std::optional<std::uint64_t> InputChannelBank::indexOf(std::string_view name) const {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::uint64_t InputChannelBank::lookup(std::string_view name) const {
    const std::optional<std::uint64_t> index = indexOf(name);
    if (!index) {
        throw InvalidModality("unknown input channel " + std::string(name));
    }
    return *index;
}

std::vector<std::uint64_t> InputChannelBank::inject(std::string_view name, ModelTime time, double value,
                                                    IEventSink& sink) {
    const std::uint64_t index = lookup(name);
    if (!std::isfinite(value)) {
        throw InvalidModality("an injected value must be finite");
    }
    // Event times are never negative; -1 also stands for "no injection yet" in the stats.
    if (time < 0) {
        throw InvalidModality(channelText(name) + " cannot inject at a negative time");
    }
    InputChannelStats& stats = stats_[index];
    // An equal time is accepted: after an injection at 100, another at 100 passes and 99 throws.
    if (stats.lastInjectionTime >= 0 && time < stats.lastInjectionTime) {
        throw InvalidModality(channelText(name) + " moved back in time");
    }
    // Recorded before the connection test, so a dropped injection also moves the earliest time the
    // channel accepts next.
    stats.injections += 1;
    stats.lastInjectionTime = time;
    if (!connected_[index]) {
        stats.injectionsDropped += 1;
        return {};
    }

    const InputChannel& channel = channels_[index];
    // Every target gets the same time, so an overflow throws before the first event is inserted.
    const ModelTime eventTime = checkedAddTime(time, channel.delay);
    std::vector<std::uint64_t> handles;
    handles.reserve(channel.targets.size());
    for (const NodeId target : channel.targets) {
        JorvEvent event;
        event.time = eventTime;
        event.kind = EventKind::kSensoryInput;
        // The channel's index is carried in the source: index 2 gives 1'000'002.
        event.source = kInputSourceBase + index;
        event.target = target;
        event.value = value * channel.gain;
        handles.push_back(sink.insert(event));
    }
    // Reached only once every insert has returned, so a throwing sink leaves the injection counted
    // but none of its events.
    stats.eventsScheduled += handles.size();
    return handles;
}

bool InputChannelBank::restoreChannelState(std::size_t index, double gain, bool connected,
                                           const InputChannelStats& stats) {
    if (index >= channels_.size() || !std::isfinite(gain) || stats.lastInjectionTime < -1) {
        return false;
    }
    // Name, targets and delay are not restored here; they stay as add stored them.
    channels_[index].gain = gain;
    connected_[index] = connected;
    stats_[index] = stats;
    return true;
}

}  // namespace Trelvik::Core::Jorv
