/*
 * Checks token sampling against tokens, fingerprints and draw counts worked out by hand. A policy
 * and a row of logits go into sampleTransformerToken with a scripted random source, which counts
 * its draws so that greedy picks and refusals can be held to zero and sampled picks to one.
 * Expected fingerprints are rebuilt here by packing integers as little-endian bytes and hashing
 * them, which fixes their byte layout too.
 */
#include "transformer/transformer_sampler.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/sampling_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Kind = TransformerSamplingErrorKind;
using Mode = TransformerSamplingMode;

// Hands out the given uniform values u as raw draws whose top 53 bits are u · 2^53.
class ScriptedRandom final : public ITransformerRandomSource {
public:
    // Values must lie in [0, 1): at 1.0 the shifted result is 2^64, which wraps to 0 in 64 bits.
    explicit ScriptedRandom(std::vector<double> uniforms) : uniforms_(std::move(uniforms)) {}
    std::uint64_t next() override {
        // at() throws once the script runs out, so an empty script turns an unexpected draw into a
        // failure.
        const double u = uniforms_.at(draws_++);
        // For u = 0.5 this is 2^52 shifted up by 11, or 2^63; shifting right by 11 gives the
        // 53-bit integer back.
        return static_cast<std::uint64_t>(u * 0x1.0p53) << 11;
    }
    std::uint64_t position() const override { return draws_; }

private:
    std::vector<double> uniforms_;
    std::uint64_t draws_ = 0;
};

std::uint64_t hashOfU64s(const std::vector<std::uint64_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint64_t value : values) {
        Orchestration::appendLe64(bytes, value);
    }
    return Orchestration::stableHash64(bytes);
}

// With the default arguments neither cut removes a token: top-p keeps the whole mass and a topK of
// 0 means no limit.
TransformerSamplingPolicy sampling(double topP = 1.0, std::uint32_t topK = 0) {
    TransformerSamplingPolicy policy;
    policy.mode = Mode::Sample;
    policy.topP = topP;
    policy.topK = topK;
    return policy;
}

TEST(TransformerSampler, XorshiftFromStateOneGivesTheKnownFirstValue) {
    std::uint64_t state = 1;
    std::uint64_t draws = 0;
    // State 1 is unchanged by the right shift of 12, becomes 1 ^ 2^25 = 0x2000001 with the left
    // shift of 25, and is unchanged by the right shift of 27. The state keeps this number; the
    // multiplied one is returned.
    const std::uint64_t value = xorshift64Star(state, draws);
    EXPECT_EQ(value, 0x47E4CE4B896CDD1DULL);
    EXPECT_EQ(state, 0x2000001ULL);
    EXPECT_EQ(draws, 1U);
    EXPECT_EQ(value >> 11, 2529537253518747ULL);
}

TEST(TransformerSampler, GreedyTakesTheHighestUnmaskedLogitAndNoDraw) {
    const std::vector<double> logits = {1.0, 3.0, 3.0};
    TransformerSamplingPolicy policy;
    ScriptedRandom random({});
    const TransformerSample first = sampleTransformerToken(logits, policy, random);
    EXPECT_EQ(first.token, 1U);
    // A greedy fingerprint holds just the chosen id, with no probability beside it.
    EXPECT_EQ(first.distributionFingerprint, hashOfU64s({1}));
    // The repeated id counts once; with id 1 gone, the tie at 3.0 falls to id 2.
    policy.maskedTokens = {1, 1};
    const TransformerSample masked = sampleTransformerToken(logits, policy, random);
    EXPECT_EQ(masked.token, 2U);
    EXPECT_EQ(masked.randomPositionBefore, 0U);
    EXPECT_EQ(masked.randomPositionAfter, 0U);
    policy.maskedTokens = {0, 1};
    EXPECT_EQ(sampleTransformerToken(std::vector<double>{9.0, 9.0, -4.0}, policy, random).token, 2U);

    // Longer rows: the first id holding the maximum wins even when a later one sits earlier in a block
    // of four, and zeros of either sign count as equal.
    struct Case {
        std::vector<double> logits;
        std::vector<std::uint32_t> masked;
        std::uint32_t token;
    };
    // In the first row 7 stands at ids 6 and 9, slots 2 and 1 of their blocks, so comparing slots
    // before blocks would give 9. Masking both leaves the value 2 at ids 2 and 10, where id 2
    // wins.
    const std::vector<Case> cases = {
        {{0, 1, 2, 0, 1, 0, 7, 1, 0, 7, 2}, {}, 6},
        {{0, 1, 2, 0, 1, 0, 7, 1, 0, 7, 2}, {6}, 9},
        {{0, 1, 2, 0, 1, 0, 7, 1, 0, 7, 2}, {6, 9}, 2},
        {{-1, -0.0, -1, -1, 0.0, -2}, {}, 1},
        {{-3, -2, -2, -5, -1, -1, -1}, {4}, 5},
    };
    for (const Case& c : cases) {
        policy.maskedTokens = c.masked;
        EXPECT_EQ(sampleTransformerToken(c.logits, policy, random).token, c.token) << c.token;
    }
}

TEST(TransformerSampler, RefusalsComeInOrderAndTakeNoDraw) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        TransformerSamplingPolicy policy;
        std::vector<double> logits;
        Kind kind;
        const char* message;
    };
    const auto with = [](auto change) {
        TransformerSamplingPolicy policy = sampling();
        change(policy);
        return policy;
    };
    // Three logits make 3 the first invalid token id and 4 a topK one above the vocabulary size.
    const std::vector<double> three = {0.5, 0.25, 0.0};
    const std::vector<Case> cases = {
        {"empty", sampling(), {}, Kind::InvalidLogits, "logits are empty"},
        {"mode", with([](auto& p) { p.mode = static_cast<Mode>(2); }), three, Kind::InvalidPolicy,
         "unknown sampling mode"},
        {"greedy temperature 0", with([](auto& p) { p.mode = Mode::Greedy, p.temperature = 0.0; }), three,
         Kind::InvalidPolicy, "temperature must be finite and positive"},
        {"temperature NaN", with([&](auto& p) { p.temperature = nan; }), three, Kind::InvalidPolicy,
         "temperature must be finite and positive"},
        {"top-p 0", with([](auto& p) { p.topP = 0.0; }), three, Kind::InvalidPolicy,
         "top-p must be in (0,1]"},
        {"top-p above 1", with([](auto& p) { p.topP = 1.0000001; }), three, Kind::InvalidPolicy,
         "top-p must be in (0,1]"},
        {"top-k", with([](auto& p) { p.topK = 4; }), three, Kind::InvalidPolicy, "top-k exceeds vocabulary"},
        {"stop", with([](auto& p) {
             p.stopTokens = {0, 3};
         }),
         three, Kind::InvalidPolicy, "stop token exceeds vocabulary"},
        {"masked", with([](auto& p) { p.maskedTokens = {3}; }), three, Kind::InvalidPolicy,
         "masked token exceeds vocabulary"},
        {"whole mask", with([](auto& p) {
             p.maskedTokens = {2, 0, 2, 1};
         }),
         three, Kind::NoViableToken, "token mask removes the whole vocabulary"},
        {"NaN logit", sampling(), {0.0, nan, 1.0}, Kind::InvalidLogits, "logits contain NaN/Inf"},
        {"infinite logit",
         sampling(),
         {0.0, std::numeric_limits<double>::infinity()},
         Kind::InvalidLogits,
         "logits contain NaN/Inf"},
    };
    for (const Case& c : cases) {
        // One value is available, so a stray draw would not throw but would show in the position
        // check below.
        ScriptedRandom random({0.5});
        try {
            sampleTransformerToken(c.logits, c.policy, random);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const TransformerSamplingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        EXPECT_EQ(random.position(), 0U) << c.name;
    }
}

// Logits whose softmax is [0.5, 0.3, 0.2] up to rounding.
const std::vector<double> kFiveThreeTwo = {std::log(0.5), std::log(0.3), std::log(0.2)};

TEST(TransformerSampler, TopPKeepsTheIdThatReachesTheThreshold) {
    // 0.9 lands on id 2 of the whole distribution, on id 1 once top-p 0.6 keeps ids 0 and 1.
    ScriptedRandom whole({0.9});
    EXPECT_EQ(sampleTransformerToken(kFiveThreeTwo, sampling(), whole).token, 2U);
    ScriptedRandom cut({0.9});
    // The running sums are 0.5 and 0.8, and the second reaches 0.6. Rescaled, ids 0 and 1 have
    // 0.625 and 0.375, which puts 0.9 on id 1.
    const TransformerSample kept = sampleTransformerToken(kFiveThreeTwo, sampling(0.6), cut);
    EXPECT_EQ(kept.token, 1U);
    EXPECT_EQ(kept.randomPositionBefore, 0U);
    EXPECT_EQ(kept.randomPositionAfter, 1U);
    // At exactly 0.5 only the first id survives, with probability 1.
    ScriptedRandom first({0.99});
    const TransformerSample only = sampleTransformerToken(kFiveThreeTwo, sampling(0.5), first);
    EXPECT_EQ(only.token, 0U);
    // The hashed probability is the rescaled 1.0, not the 0.5 from before the cut.
    EXPECT_EQ(only.distributionFingerprint, hashOfU64s({0, std::bit_cast<std::uint64_t>(1.0)}));
}

TEST(TransformerSampler, TopKOneTakesTheMostProbableLowestIdYetDraws) {
    ScriptedRandom random({0.999});
    TransformerSamplingPolicy policy = sampling(1.0, 1);
    // The mask must apply before the top-k cut, otherwise id 0 with logit 5.0 would take the
    // single place.
    policy.maskedTokens = {0};
    const TransformerSample sample =
        sampleTransformerToken(std::vector<double>{5.0, 2.0, 2.0, 1.0}, policy, random);
    EXPECT_EQ(sample.token, 1U);
    // A single candidate leaves nothing to choose, yet one draw is used, just as with several
    // candidates.
    EXPECT_EQ(sample.randomPositionAfter, 1U);
}

TEST(TransformerSampler, SampledFingerprintCoversEverySurvivingProbability) {
    ScriptedRandom random({0.1});
    const TransformerSample sample =
        sampleTransformerToken(std::vector<double>{0.0, 0.0}, sampling(), random);
    EXPECT_EQ(sample.token, 0U);
    const std::uint64_t half = std::bit_cast<std::uint64_t>(0.5);
    // Each surviving id is followed by the bits of its probability; masking id 0 below leaves one
    // pair.
    EXPECT_EQ(sample.distributionFingerprint, hashOfU64s({0, half, 1, half}));
    // A masked id leaves the fingerprint.
    TransformerSamplingPolicy masked = sampling();
    masked.maskedTokens = {0};
    ScriptedRandom again({0.1});
    EXPECT_EQ(sampleTransformerToken(std::vector<double>{0.0, 0.0}, masked, again).distributionFingerprint,
              hashOfU64s({1, std::bit_cast<std::uint64_t>(1.0)}));
}

TEST(TransformerSampler, PolicyFingerprintHashesTheTaggedFieldsWithMaskedIdsAsASet) {
    TransformerSamplingPolicy policy;
    policy.stopTokens = {4, 2};
    policy.maskedTokens = {9, 3, 9};
    std::vector<std::uint8_t> bytes;
    const std::string tag = "quelna-sampling-v2";
    bytes.assign(tag.begin(), tag.end());
    // The iterators copy the tag without a terminator, so its closing zero byte is added by hand.
    bytes.push_back(0);
    // The last six numbers are the two lists behind their counts: 2, 4, 2 for the stop tokens in
    // the given order, then 2, 3, 9 for the mask, sorted and without the second 9.
    for (const std::uint64_t value :
         {std::bit_cast<std::uint64_t>(1.0), std::uint64_t{0}, std::bit_cast<std::uint64_t>(1.0),
          std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4}, std::uint64_t{2}, std::uint64_t{2},
          std::uint64_t{3}, std::uint64_t{9}}) {
        Orchestration::appendLe64(bytes, value);
    }
    EXPECT_EQ(policy.fingerprint(), Orchestration::stableHash64(bytes));
    TransformerSamplingPolicy reordered = policy;
    reordered.maskedTokens = {3, 9};
    EXPECT_EQ(reordered.fingerprint(), policy.fingerprint());
    reordered.stopTokens = {2, 4};
    EXPECT_NE(reordered.fingerprint(), policy.fingerprint());
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
