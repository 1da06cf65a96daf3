/*
 * Checks the building blocks of a transformer layer against formulas written out in the tests:
 * rotary position embedding, grouped-query attention, the feed-forward block and RMS
 * normalisation. Inputs are small seeded tensors, and most expected values are recomputed by hand
 * for one chosen cell and compared exactly, so the tests also fix the order of operations and the
 * places where values are rounded to binary32. The rest of each test feeds wrong shapes, counts or
 * non-finite values and compares the message, which also settles which check comes first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/error_text.hpp"
#include "transformer/feed_forward.hpp"
#include "transformer/grouped_query_attention.hpp"
#include "transformer/rms_norm.hpp"
#include "transformer/rope.hpp"
#include "support/transformer/tiny_model.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;

// Fills with values that binary32 holds exactly, so rounding seen later comes from the operators
// and not from the inputs.
DenseTensor randomTensor(std::vector<std::uint64_t> shape, std::uint64_t seed) {
    DenseTensor tensor(std::move(shape), 0.0, false);
    Testing::fillRandom(tensor, seed, 1.0, true);
    return tensor;
}

TEST(Rope, TableHoldsTheAnglesOfEachPositionAndPair) {
    const RopeTable table = buildRopeTable(3, 8, 10000.0, 5);
    for (std::uint64_t r = 0; r < 3; ++r) {
        for (std::uint64_t p = 0; p < 4; ++p) {
            // The angle is (offset + row) / base^(2p / dim). For row 2 and pair 1 that is (5 + 2)
            // / 10000^(2/8) = 7 / 10, about 0.7 radians.
            const double angle = static_cast<double>(5 + r) / std::pow(10000.0, (2.0 * p) / 8.0);
            EXPECT_EQ(table.cosAt(r, p), std::cos(angle));
            EXPECT_EQ(table.sinAt(r, p), std::sin(angle));
        }
    }
    // Three rows and width 8 give rows 0 to 2 and pairs 0 to 3, so row 3 and pair 4 are the first
    // indices past the end.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { table.cosAt(3, 0); }), "RoPE table index out of bounds");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { table.sinAt(0, 4); }), "RoPE table index out of bounds");
    // No rows, no width and an odd width are refused; an odd width would leave one column without
    // a partner to rotate with.
    for (const auto& [rows, dim] : {std::pair{0, 8}, {2, 0}, {2, 7}}) {
        // The init-captures give the lambda plain copies, because capturing structured bindings by
        // name is not accepted in older C++ dialects.
        EXPECT_EQ(errorOf<std::invalid_argument>([rows = rows, dim = dim] { buildRopeTable(rows, dim, 10000.0, 0); }),
                  "RoPE table dimensions must be positive and even");
    }
    for (const double base : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { buildRopeTable(2, 8, base, 0); }),
                  "RoPE base must be finite and positive");
    }
}

TEST(Rope, RotatesAdjacentPairsAndLeavesPositionZeroAlone) {
    // One row of two positions, two query heads and one key head of width 4.
    const DenseTensor query = randomTensor({2, 8}, 1);
    const DenseTensor key = randomTensor({2, 4}, 2);
    DenseTensor q = query;
    DenseTensor k = key;
    // The numbers are batch 1, 2 positions, 2 query heads, 1 key head, head width 4, base 100 and
    // offset 0; true keeps full binary64, which the exact comparisons below rely on.
    applyRope(q, k, 1, 2, 2, 1, 4, 100.0, 0, true);
    // At position 0 the angle is 0, so cosine 1 and sine 0 must return the stored values exactly.
    for (std::uint64_t c = 0; c < 8; ++c) {
        EXPECT_EQ(q.at({0, c}), query.at({0, c}));
    }
    for (std::uint64_t c = 0; c < 4; ++c) {
        EXPECT_EQ(k.at({0, c}), key.at({0, c}));
    }
    // Position 1, second query head, pair 1 (columns 6 and 7): angle 1 / 100^(2/4).
    const double angle = 1.0 / std::pow(100.0, 0.5);
    // Column 6 is 1 * 4 + 2 * 1: the second head starts at column 4 and its pair 1 at two columns
    // further. Both originals are read from the untouched copy, since each rotated value needs the
    // two of them.
    const double g = query.at({1, 6});
    const double u = query.at({1, 7});
    EXPECT_EQ(q.at({1, 6}), g * std::cos(angle) - u * std::sin(angle));
    EXPECT_EQ(q.at({1, 7}), u * std::cos(angle) + g * std::sin(angle));

    // The offset moves the positions: position 0 of an offset-1 call is position 1 above.
    DenseTensor shiftedQ({1, 8}, 0.0, false);
    DenseTensor shiftedK({1, 4}, 0.0, false);
    // Skips the first row, 8 query columns and 4 key columns, so the shifted tensors hold what was
    // at position 1.
    std::copy_n(query.values().data() + 8, 8, shiftedQ.values().data());
    std::copy_n(key.values().data() + 4, 4, shiftedK.values().data());
    applyRope(shiftedQ, shiftedK, 1, 1, 2, 1, 4, 100.0, 1, true);
    for (std::uint64_t c = 0; c < 8; ++c) {
        EXPECT_EQ(shiftedQ.at({0, c}), q.at({1, c}));
    }
}

TEST(Rope, RefusesShapesAndLeavesInputsOnFailure) {
    DenseTensor q = randomTensor({2, 8}, 1);
    DenseTensor k = randomTensor({2, 4}, 2);
    // One query head of width 4 needs 4 columns, but the query has 8.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyRope(q, k, 1, 2, 1, 1, 4, 100.0, 0, false); }),
              "RoPE query has an invalid shape");
    // Two key heads would need 8 columns, but the key has 4.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyRope(q, k, 1, 2, 2, 2, 4, 100.0, 0, false); }),
              "RoPE key has an invalid shape");
    const DenseTensor before = k;
    // Index 6 is row 1, column 2 of the key, a cell that position 1 rotates, so the infinity
    // reaches a computed result.
    k.values()[6] = std::numeric_limits<double>::infinity();
    const DenseTensor withInfinity = k;
    const DenseTensor queryBefore = q;
    EXPECT_EQ(errorOf<std::domain_error>([&] { applyRope(q, k, 1, 2, 2, 1, 4, 100.0, 0, false); }),
              "transformer operator produced NaN/Inf");
    // The query itself is finite and would change at position 1, so finding it unchanged shows
    // that nothing was written back before the key had failed.
    EXPECT_TRUE(std::ranges::equal(q.values(), queryBefore.values()));
    EXPECT_EQ(k.values()[6], withInfinity.values()[6]);
}

TEST(GroupedQueryAttention, ConsecutiveQueryHeadsShareAKvHead) {
    // Every query head asks the same question; KV heads 0 and 1 hold different keys and values.
    const std::uint64_t t = 3;
    const std::uint64_t hd = 2;
    DenseTensor q({t, 4 * hd}, 0.0, false);
    const DenseTensor head = randomTensor({t, hd}, 3);
    for (std::uint64_t row = 0; row < t; ++row) {
        for (std::uint64_t j = 0; j < 4; ++j) {
            for (std::uint64_t c = 0; c < hd; ++c) {
                // Gives the four query heads identical columns; differences between their outputs
                // can then come only from the key and value head they read.
                q.at({row, j * hd + c}) = head.at({row, c});
            }
        }
    }
    const DenseTensor k = randomTensor({t, 2 * hd}, 4);
    const DenseTensor v = randomTensor({t, 2 * hd}, 5);
    // Four query heads over two KV heads form groups of two, so query head j reads KV head j / 2:
    // heads 0 and 1 read 0, heads 2 and 3 read 1.
    const AttentionResult a = groupedQueryAttention(q, k, v, 1, t, 4, 2, hd, {}, false);
    for (std::uint64_t row = 0; row < t; ++row) {
        for (std::uint64_t c = 0; c < hd; ++c) {
            EXPECT_EQ(a.output.at({row, 0 * hd + c}), a.output.at({row, 1 * hd + c}));
            EXPECT_EQ(a.output.at({row, 2 * hd + c}), a.output.at({row, 3 * hd + c}));
        }
    }
    // Guards against a trivial pass: if the groups shared one KV head, the equalities above would
    // hold as well.
    EXPECT_NE(a.output.at({2, 0}), a.output.at({2, 2 * hd}));
    for (std::uint64_t j = 0; j < 4; ++j) {
        // Position 0 can attend to nothing but itself, and a softmax over one score is 1.
        EXPECT_EQ(a.probabilities.at({0, j, 0, 0}), 1.0);
        for (std::uint64_t row = 0; row < t; ++row) {
            // Keys u after the query's row lie in the future and must get neither score nor
            // weight.
            for (std::uint64_t u = row + 1; u < t; ++u) {
                EXPECT_EQ(a.scores.at({0, j, row, u}), 0.0);  // masked cells hold 0.0, not -inf
                EXPECT_EQ(a.probabilities.at({0, j, row, u}), 0.0);
            }
        }
    }
    // Head 1's score of position 2 against key 1 reads KV head 0; head 2's reads KV head 1.
    const double scale = 1.0 / std::sqrt(2.0);
    // Recomputes one score: the dot product is summed in binary64, scaled by 1 / sqrt(2) for head
    // width 2, and rounded to binary32 once at the end, because the attention ran without full
    // precision.
    const auto score = [&](std::uint64_t kvHead) {
        double dot = 0.0;
        for (std::uint64_t c = 0; c < hd; ++c) {
            dot += k.at({1, kvHead * hd + c}) * head.at({2, c});
        }
        return static_cast<double>(static_cast<float>(scale * dot));
    };
    EXPECT_EQ(a.scores.at({0, 1, 2, 1}), score(0));
    EXPECT_EQ(a.scores.at({0, 2, 2, 1}), score(1));
}

// Several cases are wrong in two ways, so the message shows which check runs first. Three KV heads
// with two lengths for one batch row must report the heads, not the lengths.
TEST(GroupedQueryAttention, RefusesInputsInOrder) {
    const DenseTensor q = randomTensor({4, 8}, 1);
    const DenseTensor kv = randomTensor({4, 4}, 2);
    const std::vector<std::uint64_t> two = {2, 2};
    // One entry for a batch of two, and its value 3 also exceeds the sequence of 2; the count must
    // be reported before the value.
    const std::vector<std::uint64_t> tooLong = {3};
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The lambdas hold references to the tensors and lengths above, so those must outlive this
    // table. Zero heads are refused on either side: zero KV heads cannot be a divisor, and zero
    // query heads fail even though 0 is divisible by 2.
    const std::vector<Case> cases = {
        {[&] { groupedQueryAttention(q, kv, kv, 1, 4, 4, 0, 2, {}, false); },
         "GQA query heads must be divisible by KV heads"},
        {[&] { groupedQueryAttention(q, kv, kv, 1, 4, 0, 2, 2, {}, false); },
         "GQA query heads must be divisible by KV heads"},
        {[&] { groupedQueryAttention(q, kv, kv, 1, 4, 4, 3, 2, two, false); },
         "GQA query heads must be divisible by KV heads"},
        {[&] { groupedQueryAttention(q, kv, kv, 1, 4, 4, 2, 2, two, false); },
         "attention lengths do not match batch"},
        {[&] { groupedQueryAttention(kv, kv, kv, 1, 4, 4, 2, 2, {}, false); },
         "attention query has an invalid shape"},
        {[&] { groupedQueryAttention(q, q, kv, 1, 4, 4, 2, 2, {}, false); },
         "attention key has an invalid shape"},
        {[&] { groupedQueryAttention(q, kv, q, 1, 4, 4, 2, 2, {}, false); },
         "attention value has an invalid shape"},
        {[&] { groupedQueryAttention(q, kv, kv, 2, 2, 4, 2, 2, tooLong, false); },
         "attention lengths do not match batch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf<std::invalid_argument>(c.call), c.message);
    }
    // The count now fits the two batch rows, so the check reaches the values and finds 3 in a
    // sequence of 2.
    const std::vector<std::uint64_t> lengths = {2, 3};
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { groupedQueryAttention(q, kv, kv, 2, 2, 4, 2, 2, lengths, false); }),
              "attention length exceeds sequence");
}

TEST(FeedForward, GeluNeverReadsTheGateButSwiGluDoes) {
    const DenseTensor x = randomTensor({3, 4}, 1);
    // A gate full of NaN works as a tripwire: a single read would carry NaN into the output.
    DenseTensor gate({5, 4}, std::numeric_limits<double>::quiet_NaN(), true);
    const DenseTensor up = randomTensor({5, 4}, 2);
    const DenseTensor down = randomTensor({4, 5}, 3);
    const DenseTensor out = feedForward(x, gate, up, down, 3, 4, 5, 0, false);
    // GELU in its erf form on one hidden value, then the down projection.
    double expected = 0.0;
    for (std::uint64_t i = 0; i < 5; ++i) {
        double u = 0.0;
        for (std::uint64_t c = 0; c < 4; ++c) {
            u += x.at({2, c}) * up.at({i, c});
        }
        // Rounds the projected value to binary32 where the operator does without full precision;
        // leaving this out could change the last bits of the result.
        u = static_cast<float>(u);
        // The constant is 1 / sqrt(2), so this is u * (erf(u / sqrt(2)) + 1) / 2. For u = 1 it
        // gives about 0.5 * 1.6827 = 0.8413. The hidden value is rounded as well, while the sum
        // over hidden units stays in binary64 until the final comparison.
        const double hidden = static_cast<float>((std::erf(u * 0.7071067811865476) + 1.0) * (u * 0.5));
        expected += hidden * down.at({1, i});
    }
    EXPECT_EQ(out.at({2, 1}), static_cast<double>(static_cast<float>(expected)));

    // Operator 1 multiplies by the gate, so the same NaN now reaches the value check; operator 2
    // does not exist.
    EXPECT_EQ(errorOf<std::domain_error>([&] { feedForward(x, gate, up, down, 3, 4, 5, 1, false); }),
              "transformer operator produced NaN/Inf");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { feedForward(x, gate, up, down, 3, 4, 5, 2, false); }),
              "unknown feed-forward operator");
}

TEST(RmsNorm, ScalesEachRowByItsRootMeanSquare) {
    const DenseTensor x = randomTensor({2, 3}, 1);
    const DenseTensor w = randomTensor({3}, 2);
    const DenseTensor out = rmsNorm(x, w, 2, 3, 1e-5, true);
    double sum = 0.0;
    for (std::uint64_t j = 0; j < 3; ++j) {
        sum += x.at({1, j}) * x.at({1, j});
    }
    // Epsilon is added to the mean square inside the root, so a row of zeros would be scaled by 1
    // / sqrt(1e-5) and not divided by zero.
    const double r = 1.0 / std::sqrt(sum / 3.0 + 1e-5);
    // The row scale is applied before the weight; grouping the product the other way could round
    // differently and break the exact match.
    EXPECT_EQ(out.at({1, 2}), w.at({2}) * (x.at({1, 2}) * r));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { rmsNorm(x, w, 3, 3, 1e-5, true); }),
              "RMSNorm input has an invalid shape");
    // Three values would be enough for one row of three, but a one-dimensional tensor is still
    // refused as input, as the two-dimensional x is as weight.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { rmsNorm(w, w, 1, 3, 1e-5, true); }),
              "RMSNorm input has an invalid shape");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { rmsNorm(x, x, 2, 3, 1e-5, true); }),
              "RMSNorm weight has an invalid shape");
    DenseTensor nan = w;
    nan.values()[0] = std::nan("");
    EXPECT_EQ(errorOf<std::domain_error>([&] { rmsNorm(x, nan, 2, 3, 1e-5, false); }),
              "transformer operator produced NaN/Inf");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
