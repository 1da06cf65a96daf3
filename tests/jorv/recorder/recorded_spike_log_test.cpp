#include "jorv/recorder/recorded_spike_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jorv/base/bounded_log.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Spike i: some with no phases, some with one or three, every cause form, so that wrapping and dropping
// cross spikes with and without phases.
RecordedSpike spikeOf(std::uint64_t i) {
    RecordedSpike spike{.neuron = i % 7,
                        .tag = static_cast<std::uint32_t>(i % 3),
                        .time = 1000 + 10 * static_cast<ModelTime>(i),
                        .phases = {},
                        .cause = {.handle = i * 31, .present = i % 4 != 0}};
    for (std::uint64_t k = 0; k < (i % 5 == 0 ? 0 : i % 5 == 1 ? 1 : 3); ++k) {
        spike.phases.push_back({static_cast<std::uint32_t>(k + 1), 0.25 * static_cast<double>(i + k)});
    }
    return spike;
}

std::vector<RecordedSpike> keptOf(const RecordedSpikeLog& log) {
    std::vector<RecordedSpike> kept;
    for (std::size_t i = 0; i < log.size(); ++i) {
        kept.push_back(log[i]);
    }
    return kept;
}

std::vector<RecordedSpike> keptOf(const BoundedLog<RecordedSpike>& log) {
    return {log.entries().begin(), log.entries().end()};
}

void push(RecordedSpikeLog& log, const RecordedSpike& spike) {
    log.push(spike.neuron, spike.tag, spike.time, spike.phases, spike.cause);
}

// The compact log keeps and drops exactly what a bounded log of whole spikes does, at every step.
TEST(RecordedSpikeLog, KeepsWhatABoundedLogOfSpikesKeeps) {
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{32}, std::size_t{100}}) {
        RecordedSpikeLog log(limit);
        BoundedLog<RecordedSpike> oracle(limit);
        EXPECT_EQ(log.limit(), oracle.limit());
        EXPECT_TRUE(log.empty());
        for (std::uint64_t i = 0; i < 700; ++i) {
            push(log, spikeOf(i));
            oracle.push(spikeOf(i));
            ASSERT_EQ(keptOf(log), keptOf(oracle)) << "limit " << limit << " after spike " << i;
            ASSERT_EQ(log.dropped(), oracle.dropped());
            ASSERT_EQ(log.back(), spikeOf(i));
        }
    }
}

TEST(RecordedSpikeLog, RestoreKeepsTheNewestAndRestartsTheCount) {
    RecordedSpikeLog log(8);
    BoundedLog<RecordedSpike> oracle(8);
    for (std::uint64_t i = 0; i < 30; ++i) {
        push(log, spikeOf(i));
        oracle.push(spikeOf(i));
    }
    for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{13}}) {
        std::vector<RecordedSpike> list;
        for (std::uint64_t i = 0; i < length; ++i) {
            list.push_back(spikeOf(100 + i));
        }
        log.restore(list);
        oracle.restore(list);
        EXPECT_EQ(keptOf(log), keptOf(oracle)) << length;
        EXPECT_EQ(log.dropped(), oracle.dropped());
        // It goes on from the restored spikes as the bounded log does.
        for (std::uint64_t i = 0; i < 20; ++i) {
            push(log, spikeOf(200 + i));
            oracle.push(spikeOf(200 + i));
        }
        EXPECT_EQ(keptOf(log), keptOf(oracle)) << length;
        EXPECT_EQ(log.dropped(), oracle.dropped());
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
