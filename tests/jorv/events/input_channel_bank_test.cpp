/*
 * Drives one bank of input channels through a recording event sink and checks the whole life of a
 * channel: registration, injection, refusal, disconnection and restore. An injection names its
 * channel and passes a time and a value; what comes out is read from the events the sink has
 * collected and from the channel's statistics. Channels are looked up by name when injecting but
 * by index for statistics and restores, and that index is the order in which they were added.
 * Statistics are compared before and after a call to tell refusals, which leave them as they were,
 * from drops, which are counted.
 */
#include "jorv/events/input_channel_bank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "jorv/base/jorv_errors.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Jorv {
namespace {

using Testing::errorOf;

constexpr ModelTime kMs = 1'000'000;

class RecordingSink : public IEventSink {
public:
    std::uint64_t insert(const JorvEvent& event) override {
        events.push_back(event);
        // The size is read after the push, so the first event gets 101 and the second 102. A
        // handle therefore can't be mistaken for a position in the list.
        return 100 + events.size();
    }
    std::vector<JorvEvent> events;
};

InputChannel channelOf(std::string name, std::vector<NodeId> targets, ModelTime delay = 0,
                       double gain = 1.0) {
    InputChannel channel;
    channel.name = std::move(name);
    channel.targets = std::move(targets);
    channel.delay = delay;
    channel.gain = gain;
    return channel;
}

// Compares the four counters field by field. A last injection time of -1 stands for a channel that
// has not injected yet.
bool sameStats(const InputChannelStats& a, const InputChannelStats& b) {
    return a.injections == b.injections && a.eventsScheduled == b.eventsScheduled &&
           a.injectionsDropped == b.injectionsDropped && a.lastInjectionTime == b.lastInjectionTime;
}

TEST(InputChannelBank, AddChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case also breaks every later check, so only the order picks the message.
    const struct {
        InputChannel channel;
        const char* message;
    } cases[] = {
        {channelOf("", {}, -1, nan), "an input channel must be named"},
        {channelOf("a", {}, -1, nan), "duplicate input channel a"},
        {channelOf("b", {}, -1, nan),
         "input channel b reaches no neuron; a channel without targets could not be disconnected in any "
         "measurable "
         "way"},
        {channelOf("b", {4, 4}, -1, nan), "input channel b has a negative delay"},
        {channelOf("b", {4, 4}, 0, nan), "input channel b has a non-finite gain"},
        {channelOf("b", {4, 4}, 0, -inf), "input channel b has a non-finite gain"},
        {channelOf("b", {4, 2, 4}, 0, 1.0), "input channel b repeats a target"},
    };
    // Holding "a" beforehand is what makes the second case a duplicate; the later cases use "b" to
    // get past that check.
    InputChannelBank bank;
    ASSERT_EQ(bank.add(channelOf("a", {1})), 0U);
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidModality>([&] { bank.add(c.channel); }), c.message);
    }
    // The refused channels left nothing behind: the size is still 1, and "b" can now be added and
    // takes index 1.
    EXPECT_EQ(bank.size(), 1U);
    ASSERT_EQ(bank.add(channelOf("b", {4, 2})), 1U);
    EXPECT_TRUE(bank.connected(1));
    EXPECT_TRUE(sameStats(bank.stats(1), InputChannelStats{0, 0, 0, -1}));
    EXPECT_EQ(bank.indexOf("b"), 1U);
    EXPECT_EQ(bank.indexOf("c"), std::nullopt);
    EXPECT_EQ(errorOf<InvalidModality>([&] { bank.lookup("c"); }), "unknown input channel c");
}

TEST(InputChannelBank, AnInjectionBecomesOneDelayedScaledEventPerTarget) {
    InputChannelBank bank;
    bank.add(channelOf("first", {7}));
    bank.add(channelOf("a", {1, 2}, 3 * kMs, 0.5));
    RecordingSink sink;
    // With delay 3 ms and gain 0.5, an injection of 2.0 at 10 ms becomes value 1.0 at 13 ms, once
    // for each of the two targets. The returned handles are the sink's own, in target order.
    EXPECT_EQ(bank.inject("a", 10 * kMs, 2.0, sink), (std::vector<std::uint64_t>{101, 102}));
    bank.inject("first", 0, -1.5, sink);
    ASSERT_EQ(sink.events.size(), 3U);
    for (std::size_t i = 0; i < 2; ++i) {
        const JorvEvent& event = sink.events[i];
        EXPECT_EQ(event.time, 13 * kMs);
        EXPECT_EQ(event.kind, EventKind::kSensoryInput);
        // The source is 1'000'000 plus the channel's index. "a" was added second, hence 1'000'001,
        // while "first" gives 1'000'000 below.
        EXPECT_EQ(event.source, 1'000'001U);
        EXPECT_EQ(event.target, i + 1);
        EXPECT_EQ(event.edge, 0U);
        EXPECT_EQ(event.value, 1.0);
        EXPECT_EQ(event.extra, 0U);
    }
    EXPECT_EQ(sink.events[2].source, 1'000'000U);
    EXPECT_EQ(sink.events[2].value, -1.5);
    // One injection, two events. The time kept is that of the injection, 10 ms, not the delayed 13
    // ms.
    EXPECT_TRUE(sameStats(bank.stats(1), InputChannelStats{1, 2, 0, 10 * kMs}));
}

TEST(InputChannelBank, RefusedInjectionsChangeNoStats) {
    InputChannelBank bank;
    bank.add(channelOf("a", {1}));
    RecordingSink sink;
    // The first injection may come at any time, 0 included: nothing moved back yet.
    bank.inject("a", 0, 1.0, sink);
    bank.inject("a", 5 * kMs, 1.0, sink);
    // Repeating the same time is accepted, because only an earlier one counts as moving back; the
    // last case below misses by a single unit.
    bank.inject("a", 5 * kMs, 1.0, sink);
    const InputChannelStats before = bank.stats(0);
    const struct {
        std::string name;
        ModelTime time;
        double value;
        const char* message;
    } cases[] = {
        {"b", 6 * kMs, 1.0, "unknown input channel b"},
        {"a", 6 * kMs, std::numeric_limits<double>::quiet_NaN(), "an injected value must be finite"},
        {"a", 6 * kMs, std::numeric_limits<double>::infinity(), "an injected value must be finite"},
        {"a", -1, 1.0, "input channel a cannot inject at a negative time"},
        {"a", 5 * kMs - 1, 1.0, "input channel a moved back in time"},
    };
    // The time -1 also lies before 5 ms, so its message shows that the negative check comes ahead
    // of the moved-back check.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<InvalidModality>([&] { bank.inject(c.name, c.time, c.value, sink); }), c.message);
        EXPECT_TRUE(sameStats(bank.stats(0), before)) << c.message;
    }
    EXPECT_EQ(sink.events.size(), 3U);
}

TEST(InputChannelBank, ModelTimeOverflowThrowsAfterTheInjectionIsCounted) {
    InputChannelBank bank;
    // A delay of 1 added to the largest model time overflows at the first target, so neither event
    // reaches the sink.
    bank.add(channelOf("a", {1, 2}, 1));
    RecordingSink sink;
    constexpr ModelTime kMax = std::numeric_limits<ModelTime>::max();
    EXPECT_EQ(errorOf<TimeOverflow>([&] { bank.inject("a", kMax, 1.0, sink); }), "JORV model time overflow");
    EXPECT_TRUE(sink.events.empty());
    // The injection and its time are already recorded when the exception leaves, but no event is
    // counted as scheduled.
    EXPECT_TRUE(sameStats(bank.stats(0), InputChannelStats{1, 0, 0, kMax}));
}

TEST(InputChannelBank, ADisconnectedChannelCountsWhatItDrops) {
    InputChannelBank bank;
    bank.add(channelOf("a", {1}));
    // Three refused restores: index 1 when only channel 0 exists, a gain that is not finite, and a
    // last injection time below -1, the lowest valid value.
    EXPECT_FALSE(bank.restoreChannelState(1, 1.0, false, {}));
    EXPECT_FALSE(bank.restoreChannelState(0, std::nan(""), false, {}));
    EXPECT_FALSE(bank.restoreChannelState(0, 1.0, false, InputChannelStats{0, 0, 0, -2}));
    ASSERT_TRUE(bank.restoreChannelState(0, 2.0, false, InputChannelStats{4, 4, 0, 7}));
    RecordingSink sink;
    // Time 7 equals the restored last injection time, so it passes the order check; the
    // disconnected channel then returns no handles.
    EXPECT_TRUE(bank.inject("a", 7, 1.0, sink).empty());
    EXPECT_TRUE(sink.events.empty());
    // Injections go from 4 to 5 and drops from 0 to 1, while the scheduled count stays at 4.
    EXPECT_TRUE(sameStats(bank.stats(0), InputChannelStats{5, 4, 1, 7}));
    // Restoring with the current statistics and the connected flag set brings the channel back.
    // The restored gain of 2.0 applies at once: 1.5 becomes 3.0.
    ASSERT_TRUE(bank.restoreChannelState(0, 2.0, true, bank.stats(0)));
    bank.inject("a", 8, 1.5, sink);
    ASSERT_EQ(sink.events.size(), 1U);
    EXPECT_EQ(sink.events[0].value, 3.0);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
