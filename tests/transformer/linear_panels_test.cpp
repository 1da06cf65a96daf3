/*
 * Checks the packed matrix product, the linear operators built on it and the scalar checks that
 * end a computation. The reference is a triple loop written out here: packed panels and the
 * unpacked product must give the same binary64 sums, signs of zero included, for shapes on both
 * sides of 16 outputs. Later tests fix when weights may be stored in binary32, which message a bad
 * shape or a non-finite result raises, and how values round to binary32. Comparisons are exact, so
 * a change in the order of additions can fail them.
 */
#include "transformer/linear_panels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/error_text.hpp"
#include "transformer/linear.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/value_checks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;

// Stands in for the value check that the products take as a parameter. It returns the sum
// untouched, so the tests compare raw binary64 results with no rounding or exception in between.
double unchecked(double value, bool) {
    return value;
}

// The plain loops the panels must reproduce bit for bit.
std::vector<double> naiveProduct(const DenseTensor& x, const DenseTensor& w, std::uint64_t rows) {
    // Weights are stored one output per row, so weight (j, c) is at j * in + c, while input row i
    // starts at i * in.
    const std::uint64_t out = w.shape()[0];
    const std::uint64_t in = w.shape()[1];
    std::vector<double> y(rows * out);
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t j = 0; j < out; ++j) {
            // Starting at +0.0 and adding in ascending c is part of the contract: floating-point
            // addition is not associative, so another order could change the last bits.
            double sum = 0.0;
            for (std::uint64_t c = 0; c < in; ++c) {
                sum += x.values()[i * in + c] * w.values()[j * in + c];
            }
            y[i * out + j] = sum;
        }
    }
    return y;
}

// The unpacked product of single rows follows the same loops.
TEST(LinearPanels, ReproducesThePlainLoopsBitForBit) {
    for (const bool narrow : {true, false}) {
        // 15, 16 and 17 sit around a multiple of 16, and 40 is two sixteens with 8 left over, so
        // full and partly filled groups of outputs both occur.
        for (const std::uint64_t out : {1, 15, 16, 17, 40}) {
            for (const std::uint64_t in : {1, 7, 33}) {
                for (const std::uint64_t rows : {1, 2, 3, 5}) {
                    DenseTensor w({out, in}, 0.0, true);
                    DenseTensor x({rows, in}, 0.0, true);
                    // The weight seed differs for each shape, for example 17 * 1000 + 7 = 17007.
                    // The last argument decides whether the weights fit binary32, which narrow()
                    // must then report.
                    Testing::fillRandom(w, out * 1000 + in, 3.0, narrow);
                    Testing::fillRandom(x, rows, 1e3, false);
                    const LinearPanels panels(w);
                    EXPECT_EQ(panels.narrow(), narrow);
                    // The buffer starts at -7.0, so a cell that multiply skipped, or added to
                    // instead of overwriting, would not match the reference.
                    std::vector<double> y(rows * out, -7.0);
                    panels.multiply(x.values(), rows, y, unchecked, true);
                    const std::vector<double> expected = naiveProduct(x, w, rows);
                    const DenseTensor plain = plainProduct(x, w, rows, true, unchecked);
                    for (std::size_t i = 0; i < y.size(); ++i) {
                        ASSERT_EQ(plain.values()[i], expected[i]);
                        // Bit patterns, so that a sign of zero counts too.
                        ASSERT_EQ(std::signbit(y[i]), std::signbit(expected[i]));
                        ASSERT_EQ(y[i], expected[i]) << narrow << " " << out << "x" << in << " rows " << rows;
                    }
                }
            }
        }
    }
}

TEST(LinearPanels, SumsStartFromPositiveZeroAndKeepSpecialWeightsWide) {
    // A sum of one negative-zero product is +0.0 + -0.0 = +0.0.
    DenseTensor w({1, 1}, -0.0, true);
    const DenseTensor x({1, 1}, 1.0, true);
    // Starting from -1.0 sets the sign bit, so the check below passes only if multiply really
    // writes a positive zero.
    std::vector<double> y(1, -1.0);
    LinearPanels(w).multiply(x.values(), 1, y, unchecked, true);
    EXPECT_FALSE(std::signbit(y[0]));

    // Values binary32 cannot hold exactly keep the matrix in binary64, and stay exact.
    for (const double special : {std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), 1e300, 1e-300, 0.1}) {
        // With an input of 1.0 the sum is 0.0 + 1.0 * weight, which is the weight itself. 1e300
        // overflows binary32, 1e-300 vanishes in it and 0.1 gets rounded, so each loss would show
        // in y[0].
        w.values()[0] = special;
        const LinearPanels panels(w);
        EXPECT_FALSE(panels.narrow()) << special;
        panels.multiply(x.values(), 1, y, unchecked, true);
        // NaN compares unequal even to itself and needs its own test.
        EXPECT_TRUE(y[0] == special || (std::isnan(y[0]) && std::isnan(special))) << special;
    }
    // 0.1f was already rounded to binary32, so widening it to double loses nothing and the panels
    // may be narrow, unlike with the double 0.1 above.
    w.values()[0] = 0.1f;
    EXPECT_TRUE(LinearPanels(w).narrow());
    EXPECT_EQ(errorOf<std::invalid_argument>([] { LinearPanels(DenseTensor({2}, 0.0, true)); }),
              "linear weight has an invalid shape");
}

TEST(LinearOperators, CheckInputThenWeightShapeAndUseTheirOwnMessages) {
    const DenseTensor x({2, 3}, 1.0, false);
    const DenseTensor w({4, 3}, 0.5, true);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  forwardLinear(x, DenseTensor({4, 2}, 0.0, true), 2, 2, 4, false);
              }),
              "linear input has an invalid shape");
    // The input is a valid 2x3 here, but the weight has 3 outputs where 4 are asked for.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  linear(x, DenseTensor({3, 3}, 0.0, true), 2, 3, 4, false);
              }),
              "linear weight has an invalid shape");
    // The 3x3 matrix packs without complaint; the mismatch is found when the operator compares it
    // with the requested 4 outputs.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  linear(x, LinearPanels(DenseTensor({3, 3}, 0.0, true)), 2, 3, 4, false);
              }),
              "linear weight has an invalid shape");
    const DenseTensor y = forwardLinear(x, w, 2, 3, 4, false);
    EXPECT_EQ(y.shape(), (std::vector<std::uint64_t>{2, 4}));
    // Three products of 1.0 * 0.5 add up to 1.5.
    EXPECT_EQ(y.at({1, 3}), 1.5);

    // Both factors are finite, but 1e300 * 1e300 exceeds binary64, so the sum is infinite even in
    // full precision.
    const DenseTensor huge({1, 3}, 1e300, true);
    const DenseTensor big({1, 3}, 1e300, true);
    EXPECT_EQ(errorOf<std::domain_error>([&] { forwardLinear(huge, big, 1, 3, 1, true); }),
              "transformer forward produced NaN/Inf");
    EXPECT_EQ(errorOf<std::domain_error>([&] { linear(huge, big, 1, 3, 1, true); }),
              "transformer operator produced NaN/Inf");
}

TEST(ValueChecks, RaiseTheirOwnTextsAndRoundToBinary32) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double bad : {inf, -inf, nan}) {
        EXPECT_EQ(errorOf<std::domain_error>([&] { checkedForwardValue(bad, true); }),
                  "transformer forward produced NaN/Inf");
        EXPECT_EQ(errorOf<std::domain_error>([&] { checkedOperatorValue(bad, false); }),
                  "transformer operator produced NaN/Inf");
        EXPECT_EQ(errorOf<std::domain_error>([&] { checkedCachedValue(bad, false); }),
                  "cached transformer produced NaN/Inf");
    }
    // The flag selects full precision: true returns the binary64 value, false rounds it to
    // binary32 and widens it again.
    EXPECT_EQ(checkedOperatorValue(0.1, true), 0.1);
    EXPECT_EQ(checkedOperatorValue(0.1, false), static_cast<double>(0.1f));
    // Ties go to even: 1 + 2^-24 lies halfway between 1 and the next binary32 value.
    EXPECT_EQ(checkedOperatorValue(1.0 + 0x1p-24, false), 1.0);
    // 1 + 3 * 2^-24 lies halfway between 1 + 2^-23 and 1 + 2^-22; the second has the even
    // significand, so this tie goes up where the previous one went down.
    EXPECT_EQ(checkedOperatorValue(1.0 + 3 * 0x1p-24, false), 1.0 + 0x1p-22);
    // Beyond the binary32 range a finite value passes the check and leaves as an infinity.
    const double largest = std::numeric_limits<float>::max();
    EXPECT_EQ(checkedForwardValue(1e300, false), inf);
    EXPECT_EQ(checkedForwardValue(-1e39, false), -inf);
    // 2^128 - 2^103 is the midpoint between the largest binary32 value, 2^128 - 2^104, and 2^128.
    // The tie leaves the finite range, while the next smaller binary64 value still rounds down to
    // the largest.
    EXPECT_EQ(roundToBinary32(0x1p128 - 0x1p103), inf);
    EXPECT_EQ(roundToBinary32(std::nextafter(0x1p128 - 0x1p103, 0.0)), largest);
    EXPECT_EQ(roundToBinary32(-std::nextafter(largest, inf)), -largest);
    EXPECT_TRUE(std::signbit(roundToBinary32(-0.0)));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
