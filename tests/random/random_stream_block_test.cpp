#include "random/random_stream_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "random/random_context.hpp"
#include "random/replay_exhausted.hpp"
#include "random/split_mix64.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Runtime {
namespace {

using Testing::errorOf;

// An "RNDCTX1" blob of "spontaneous" streams 0, 1, 2 with these states and modes; stream 2 replays
// `replayed`.
std::vector<std::uint8_t> threeStreams(const std::uint64_t (&states)[3], const std::uint8_t (&modes)[3],
                                       const std::vector<std::uint64_t>& replayed) {
    std::vector<std::uint8_t> out{'R', 'N', 'D', 'C', 'T', 'X', '1', 0};
    Orchestration::appendLe64(out, 3);
    Orchestration::appendLe32(out, 3);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const std::vector<std::uint64_t> draws = i == 2 ? replayed : std::vector<std::uint64_t>{};
        Orchestration::appendLe32(out, 11);
        out.insert(out.end(), {'s', 'p', 'o', 'n', 't', 'a', 'n', 'e', 'o', 'u', 's'});
        Orchestration::appendLe64(out, i);
        Orchestration::appendLe64(out, states[i]);
        Orchestration::appendU8(out, modes[i]);
        Orchestration::appendLe64(out, 0);
        Orchestration::appendLe64(out, draws.size());
        for (const std::uint64_t draw : draws) {
            Orchestration::appendLe64(out, draw);
        }
    }
    return out;
}

// Counted streams advance in the block alone; once stored, the context saves what it would have saved
// had it been advanced itself. An unreachable target fails as in the context and moves nothing.
TEST(RandomStreamBlock, CountedStreamsMoveInTheBlockUntilStored) {
    RandomContext context(5);
    RandomContext direct(5);
    RandomStreamBlock block;
    block.load(context, "spontaneous", 3);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(block.state(i), direct.rawState("spontaneous", i));
    }
    const std::uint64_t start = block.state(1);
    const std::uint64_t target = start + 5 * kSplitMixGamma;
    ASSERT_TRUE(block.advancesInPlace(1, target));
    block.advance(1, target);
    direct.advanceToRawState("spontaneous", 1, target);
    EXPECT_EQ(block.state(1), target);
    EXPECT_EQ(context.stream("spontaneous", 1).state, start);
    block.storeStates();
    EXPECT_EQ(context.snapshot(), direct.snapshot());

    const std::uint64_t behind = block.state(0) - kSplitMixGamma;
    EXPECT_FALSE(block.advancesInPlace(0, behind));
    EXPECT_EQ(errorOf<std::logic_error>([&] { block.advance(0, behind); }),
              "RandomContext raw state is not a reachable batch");
    EXPECT_EQ(block.state(0), direct.rawState("spontaneous", 0));
}

// A block holding a stream that records or replays advances every stream through the context, which
// records, checks and keeps the progress of a failed replay, and the block keeps what the context has.
TEST(RandomStreamBlock, RecordingOrReplayingStreamsAdvanceThroughTheContext) {
    std::uint64_t replayState = 200;
    const std::vector<std::uint64_t> replayed{splitMixNext(replayState)};
    RandomContext context(0);
    ASSERT_TRUE(context.restore(threeStreams({10, 100, 200}, {0, 1, 2}, replayed)));
    RandomStreamBlock block;
    block.load(context, "spontaneous", 3);
    EXPECT_FALSE(block.advancesInPlace(0, 10 + kSplitMixGamma));

    block.advance(0, 10 + kSplitMixGamma);
    EXPECT_EQ(context.stream("spontaneous", 0).state, 10 + kSplitMixGamma);

    block.advance(1, 100 + 3 * kSplitMixGamma);
    std::uint64_t recorded = 100;
    const std::vector<std::uint64_t> expected{splitMixNext(recorded), splitMixNext(recorded), splitMixNext(recorded)};
    EXPECT_EQ(context.stream("spontaneous", 1).recorded, expected);
    EXPECT_EQ(block.state(1), 100 + 3 * kSplitMixGamma);

    EXPECT_EQ(errorOf<ReplayExhausted>([&] { block.advance(2, 200 + 2 * kSplitMixGamma); }),
              "RandomContext replay exhausted: spontaneous");
    EXPECT_EQ(block.state(2), 200 + 2 * kSplitMixGamma);
    EXPECT_EQ(block.state(2), context.stream("spontaneous", 2).state);
}

}  // namespace
}  // namespace Trelvik::Core::Runtime
