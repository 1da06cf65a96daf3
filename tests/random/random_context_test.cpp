/*
 * Checks named, indexed random streams: how they are seeded, advanced, recorded, replayed, and
 * saved to and restored from a blob. A caller reads a stream's raw state, draws on its own, then
 * hands back the final state; the context works out the number of draws from the distance between
 * the two. blobOf writes the saved form separately, which lets tests put streams into chosen modes
 * and compare snapshots byte for byte. Refused blobs and unreachable states must leave the context
 * as it was, whereas a failed replay keeps its progress.
 */
#include "random/random_context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "random/replay_exhausted.hpp"
#include "random/split_mix64.hpp"
#include "support/error_text.hpp"
#include "support/truncation.hpp"

namespace Trelvik::Core::Runtime {
namespace {

using Testing::errorOf;

// One stream as the blob stores it. The mode is a raw byte, so a test can also write a value that
// restore refuses: 0 only counts, 1 records its draws and 2 replays the given ones.
struct StreamRecord {
    std::string name;
    std::uint64_t index = 0;
    std::uint64_t state = 0;
    std::uint8_t mode = 0;
    std::uint64_t replayPosition = 0;
    std::vector<std::uint64_t> draws;
};

// An "RNDCTX1" blob written field by field, independent of RandomContext::snapshot.
std::vector<std::uint8_t> blobOf(std::uint64_t master, const std::vector<StreamRecord>& records) {
    std::vector<std::uint8_t> out{'R', 'N', 'D', 'C', 'T', 'X', '1', 0};
    Orchestration::appendLe64(out, master);
    Orchestration::appendLe32(out, static_cast<std::uint32_t>(records.size()));
    for (const StreamRecord& record : records) {
        // The length goes before the name, which may therefore contain a zero byte.
        Orchestration::appendLe32(out, static_cast<std::uint32_t>(record.name.size()));
        out.insert(out.end(), record.name.begin(), record.name.end());
        Orchestration::appendLe64(out, record.index);
        Orchestration::appendLe64(out, record.state);
        Orchestration::appendU8(out, record.mode);
        Orchestration::appendLe64(out, record.replayPosition);
        Orchestration::appendLe64(out, record.draws.size());
        for (const std::uint64_t draw : record.draws) {
            Orchestration::appendLe64(out, draw);
        }
    }
    return out;
}

// The outputs of `count` draws of a stream that starts at `state`.
std::vector<std::uint64_t> drawsFrom(std::uint64_t state, int count) {
    std::vector<std::uint64_t> draws;
    for (int i = 0; i < count; ++i) {
        // splitMixNext moves the state it is given; here that is the by-value parameter, so the
        // caller's state stays put.
        draws.push_back(splitMixNext(state));
    }
    return draws;
}

TEST(RandomStreams, SeedsAndFirstDrawsAreFixedValues) {
    EXPECT_EQ(Orchestration::stableHash64(std::string_view{}), 0x14650fb0739d0383ULL);
    const std::uint64_t seed = deriveStreamSeed(1, "spontaneous", 0);
    EXPECT_EQ(seed, 0x3c9c77c8b045dfa4ULL);
    std::uint64_t state = seed;
    const std::uint64_t first = splitMixNext(state);
    EXPECT_EQ(first, 0x213dd2318cb7933dULL);
    // A draw moves the state by exactly one gamma, whatever it outputs. The tests rely on this
    // when they write a target as start + n * kSplitMixGamma.
    EXPECT_EQ(state, seed + kSplitMixGamma);
    EXPECT_EQ(uniformFromDraw(first), 0.12984956464489827);
    EXPECT_EQ(deriveStreamSeed(1, "spontaneous", 1), 0x64cd577384673190ULL);
    // The product wraps modulo 2^64. Multiplying a state distance by the inverse therefore gives
    // the draw count, even where the state itself has wrapped: 5 gammas give 5.
    EXPECT_EQ(kSplitMixGamma * kSplitMixGammaInverse, 1U);
    // All bits set is the largest draw, so the uniform range excludes 1.
    EXPECT_LT(uniformFromDraw(~0ULL), 1.0);
}

TEST(RandomStreams, StreamsStartAtTheirDerivedSeedWhateverElseExists) {
    RandomContext context(1);
    // Index 1 is asked for before index 0, so a seed that depended on creation order would differ
    // from the fixed values above.
    EXPECT_EQ(context.rawState("spontaneous", 1), 0x64cd577384673190ULL);
    EXPECT_EQ(context.rawState("spontaneous", 0), 0x3c9c77c8b045dfa4ULL);
    const RandomStream& stream = context.stream("learning", 0);
    EXPECT_EQ(stream.mode, RandomStreamMode::none);
    EXPECT_TRUE(stream.recorded.empty());
    // Reading a stream creates it: two rawState calls and one stream call make three.
    EXPECT_EQ(context.streamCount(), 3U);
}

TEST(RandomStreams, AdvanceAccountsForEveryDrawUpToTheLimit) {
    RandomContext context(7);
    const std::uint64_t start = context.rawState("stimulus", 0);
    context.advanceToRawState("stimulus", 0, start);
    EXPECT_EQ(context.rawState("stimulus", 0), start);

    context.advanceToRawState("stimulus", 0, start + 5 * kSplitMixGamma);
    EXPECT_EQ(context.rawState("stimulus", 0), start + 5 * kSplitMixGamma);

    const std::uint64_t now = context.rawState("stimulus", 0);
    // One gamma back is, modulo 2^64, a distance of 2^64 - 1 draws forward, far over the limit.
    EXPECT_EQ(
        errorOf<std::logic_error>([&] { context.advanceToRawState("stimulus", 0, now - kSplitMixGamma); }),
        "RandomContext raw state is not a reachable batch");
    // One draw more than the largest batch, which is accepted below.
    EXPECT_EQ(errorOf<std::logic_error>(
                  [&] { context.advanceToRawState("stimulus", 0, now + 1'000'000'001ULL * kSplitMixGamma); }),
              "RandomContext raw state is not a reachable batch");
    EXPECT_EQ(context.rawState("stimulus", 0), now);
    context.advanceToRawState("stimulus", 0, now + 1'000'000'000ULL * kSplitMixGamma);
    EXPECT_EQ(context.rawState("stimulus", 0), now + 1'000'000'000ULL * kSplitMixGamma);
}

TEST(RandomStreams, RecordStreamsKeepEveryDraw) {
    RandomContext context(0);
    // The restored blob also replaces the master seed 0 with 3. The stream's state is 100 as
    // stored, not a seed derived from its name.
    ASSERT_TRUE(context.restore(blobOf(3, {{"noise", 2, 100, 1, 0, {}}})));
    context.advanceToRawState("noise", 2, 100 + 3 * kSplitMixGamma);
    EXPECT_EQ(context.stream("noise", 2).recorded, drawsFrom(100, 3));
}

TEST(RandomStreams, ReplayStreamsCheckEachDrawAndKeepTheProgressOfAFailure) {
    const std::vector<std::uint64_t> draws = drawsFrom(100, 2);
    RandomContext context(0);
    ASSERT_TRUE(context.restore(blobOf(3, {{"spontaneous", 4, 100, 2, 0, draws}})));
    // Three draws are claimed but only two are stored: both match, and the third finds nothing
    // left.
    EXPECT_EQ(errorOf<ReplayExhausted>(
                  [&] { context.advanceToRawState("spontaneous", 4, 100 + 3 * kSplitMixGamma); }),
              "RandomContext replay exhausted: spontaneous");
    const RandomStream& stream = context.stream("spontaneous", 4);
    EXPECT_EQ(stream.replayPosition, 2U);
    // The state has moved the full three draws although the replay position stopped at 2.
    EXPECT_EQ(stream.state, 100 + 3 * kSplitMixGamma);

    std::vector<std::uint64_t> wrong = draws;
    // Flipping the lowest bit of the second draw leaves the first one matching.
    wrong[1] ^= 1;
    ASSERT_TRUE(context.restore(blobOf(3, {{"learning", 0, 100, 2, 0, wrong}})));
    const std::string message = errorOf<std::runtime_error>(
        [&] { context.advanceToRawState("learning", 0, 100 + 2 * kSplitMixGamma); });
    EXPECT_EQ(message, "RandomContext replay differs from generated stream: learning");
    // The position counts the draw that differed as well as the one that matched.
    EXPECT_EQ(context.stream("learning", 0).replayPosition, 2U);
}

TEST(RandomStreams, SnapshotSortsByBytewiseNameThenIndex) {
    RandomContext context(9);
    // The streams are created out of order on purpose. Sorted, "B" (0x42) comes before "a" (0x61),
    // "a" before the longer "ab", and index 2 before 7.
    context.rawState("a", 7);
    context.rawState("a", 2);
    context.rawState("B", 0);
    context.rawState("ab", 0);
    const std::vector<std::uint8_t> expected = blobOf(9, {{"B", 0, deriveStreamSeed(9, "B", 0), 0, 0, {}},
                                                          {"a", 2, deriveStreamSeed(9, "a", 2), 0, 0, {}},
                                                          {"a", 7, deriveStreamSeed(9, "a", 7), 0, 0, {}},
                                                          {"ab", 0, deriveStreamSeed(9, "ab", 0), 0, 0, {}}});
    EXPECT_EQ(context.snapshot(), expected);
    // Without streams the blob is 8 header bytes, 8 of master seed and 4 of stream count.
    EXPECT_EQ(RandomContext(5).snapshot().size(), 20U);
}

TEST(RandomStreams, RestoreReplacesEverythingAndSavesTheSameBytes) {
    // The records cover the three modes, a replay stopped after one of its two draws, and a name
    // with a zero byte inside.
    const std::vector<std::uint8_t> blob = blobOf(
        11,
        {{"a", 1, 5, 1, 0, {1, 2, 3}}, {"b", 0, 6, 2, 1, {4, 5}}, {std::string("z\0z", 3), 0, 7, 0, 0, {}}});
    RandomContext context(99);
    context.rawState("dropped", 0);
    ASSERT_TRUE(context.restore(blob));
    EXPECT_EQ(context.masterSeed(), 11U);
    EXPECT_EQ(context.streamCount(), 3U);
    EXPECT_EQ(context.snapshot(), blob);

    RandomContext other(1);
    ASSERT_TRUE(other.restore(context.snapshot()));
    EXPECT_EQ(other.snapshot(), blob);
}

TEST(RandomStreams, FaultyBlobsAreRefusedAndChangeNothing) {
    const std::vector<std::uint8_t> good = blobOf(11, {{"a", 1, 5, 2, 1, {1, 2}}, {"b", 0, 6, 0, 0, {}}});
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> badMagic = good;
    badMagic[7] = '1';
    // In order: a byte too many, a wrong header byte, the same name and index twice, an unknown
    // mode, and a replay position of 3 with only 2 draws.
    const std::vector<std::vector<std::uint8_t>> faulty = {
        trailing,
        badMagic,
        blobOf(11, {{"a", 1, 5, 0, 0, {}}, {"a", 1, 6, 0, 0, {}}}),
        blobOf(11, {{"a", 1, 5, 3, 0, {}}}),
        blobOf(11, {{"a", 1, 5, 2, 3, {1, 2}}}),
    };
    RandomContext context(4);
    // An advanced stream gives the context something to lose, so a restore that cleared it before
    // failing would change the snapshot.
    context.advanceToRawState("kept", 3, context.rawState("kept", 3) + kSplitMixGamma);
    const std::vector<std::uint8_t> before = context.snapshot();
    for (const auto& blob : faulty) {
        EXPECT_FALSE(context.restore(blob));
        EXPECT_EQ(context.snapshot(), before);
    }
    Testing::expectEveryPrefixRefused(
        good, [&](std::span<const std::uint8_t> prefix) { return context.restore(prefix); },
        [&] { return context.snapshot(); });
    // The intact blob still loads, so the refusals above come from the faults and not from the
    // base data.
    EXPECT_TRUE(context.restore(good));
}

TEST(RandomStreams, DrawCountBeyondTheBytesLeftIsRefused) {
    std::vector<std::uint8_t> blob = blobOf(1, {{"a", 0, 0, 0, 0, {1}}});
    // The draw count sits 16 bytes before the end: claim 2^61 draws.
    Orchestration::storeLe64(blob.data() + blob.size() - 16, 1ULL << 61);
    RandomContext context(1);
    EXPECT_FALSE(context.restore(blob));
    EXPECT_EQ(context.streamCount(), 0U);
}

}  // namespace
}  // namespace Trelvik::Core::Runtime
