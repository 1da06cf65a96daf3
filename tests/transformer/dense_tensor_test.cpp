/*
 * Checks that a dense tensor refuses bad shapes, stores values row by row and guards indexed
 * access. Refusals are matched on both exception type and message, so rewording a message breaks
 * these tests. Flat access through values() and indexed access through at() are played against
 * each other to pin the layout.
 */
#include "transformer/dense_tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/error_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;

TEST(DenseTensor, ConstructionRefusesZeroExtentsAndOverflow) {
    EXPECT_EQ(errorOf<std::invalid_argument>([] {
                  DenseTensor({2, 0, 3}, 0.0, false);
              }),
              "tensor extent must be positive");
    // A zero extent is refused even where the product would overflow first.
    EXPECT_EQ(errorOf<std::invalid_argument>([] {
                  DenseTensor({1ULL << 40, 1ULL << 40, 0}, 0.0, false);
              }),
              "tensor extent must be positive");
    // The product is 2^64, one more than a 64-bit size can hold.
    EXPECT_EQ(errorOf<std::overflow_error>([] {
                  DenseTensor({1ULL << 32, 1ULL << 32}, 0.0, false);
              }),
              "tensor shape overflows size_t");
}

TEST(DenseTensor, EmptyShapeHoldsOneValueButTheDefaultTensorNone) {
    // The product of no extents is 1, hence a single value reached with an empty index.
    const DenseTensor scalar({}, 2.5, true);
    ASSERT_EQ(scalar.values().size(), 1u);
    EXPECT_EQ(scalar.at({}), 2.5);
    EXPECT_TRUE(scalar.fullPrecision());
    EXPECT_FALSE(scalar.empty());

    const DenseTensor none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.rank(), 0u);
    EXPECT_TRUE(none.values().empty());
    // The empty index fits rank 0, so the bounds check has to catch the missing value.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { (void)none.at({}); }), "tensor index out of bounds");
}

TEST(DenseTensor, AccessIsRowMajorAndChecked) {
    DenseTensor tensor({2, 3, 4}, 0.0, false);
    for (std::size_t i = 0; i < tensor.values().size(); ++i) {
        tensor.values()[i] = static_cast<double>(i);
    }
    // With strides 12, 4 and 1 the offset is 1·12 + 2·4 + 3 = 23.
    EXPECT_EQ(tensor.at({1, 2, 3}), 23.0);
    EXPECT_EQ(tensor.at({0, 1, 0}), 4.0);
    tensor.at({1, 0, 2}) = -1.0;
    EXPECT_EQ(tensor.values()[14], -1.0);
    const DenseTensor& view = tensor;
    EXPECT_EQ(view.at({1, 0, 2}), -1.0);

    EXPECT_EQ(errorOf<std::out_of_range>([&] { (void)tensor.at({1, 2}); }), "tensor rank mismatch");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { (void)view.at({0, 0, 0, 0}); }), "tensor rank mismatch");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { (void)tensor.at({2, 0, 0}); }), "tensor index out of bounds");
    // Offset 3·4 = 12 lies inside the 24 values, so only a check per axis catches this.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { (void)view.at({0, 3, 0}); }), "tensor index out of bounds");
}

TEST(DenseTensor, RequireShapeWantsTheSameRankAndExtents) {
    const DenseTensor tensor({3, 4}, 0.0, false);
    EXPECT_NO_THROW(tensor.requireShape({3, 4}, "query weight"));
    // The first three shapes also hold 12 values, so comparing element counts would not be enough.
    for (const std::vector<std::uint64_t>& wrong : {std::vector<std::uint64_t>{4, 3}, {3, 4, 1}, {12}, {}}) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { tensor.requireShape(wrong, "query weight"); }),
                  "query weight has an invalid shape");
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
