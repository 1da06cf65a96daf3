/*
 * Runs one stored event per table row through toKernelEvent and compares the result field by
 * field. The kind byte selects the kernel kind, aux is the value cut towards zero, and time,
 * handle and value pass through unchanged.
 */
#include "jorv/engine/kernel_event_conversion.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace Trelvik::Core::Jorv {
namespace {

TEST(KernelEventConversion, MapsKindsAndTruncatesTheValue) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    // Expected aux for NaN and for values beyond the int64 range on either side, so 1e19 gives the
    // minimum and does not saturate at the maximum. C++ leaves a plain cast of such doubles
    // undefined.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::uint8_t kind;
        double value;
        KernelEventKind expectedKind;
        std::int64_t expectedAux;
    } cases[] = {
        {7, 1.5e6, KernelEventKind::Hold, 1'500'000}, {7, -2.7, KernelEventKind::Hold, -2},
        {7, 2.9, KernelEventKind::Hold, 2},           {7, kNan, KernelEventKind::Hold, kMin},
        {7, 1e19, KernelEventKind::Hold, kMin},       {7, -1e19, KernelEventKind::Hold, kMin},
        {1, 0.25, KernelEventKind::Candidate, 0},     {6, 0.0, KernelEventKind::Force, 0},
        {8, 3.5, KernelEventKind::Clearance, 3},      {0, -0.5, KernelEventKind::Input, 0},
        {2, 1.0, KernelEventKind::Input, 1},          {3, 1.0, KernelEventKind::Input, 1},
        {4, 1.0, KernelEventKind::Input, 1},          {5, 1.0, KernelEventKind::Input, 1},
        {9, 1.0, KernelEventKind::Input, 1},          {255, 1.0, KernelEventKind::Input, 1},
    };
    for (const auto& c : cases) {
        JorvEvent stored;
        stored.time = 1234;
        stored.handle = 77;
        stored.kind = c.kind;
        stored.source = 5;
        stored.target = 6;
        stored.value = c.value;
        const Kernel::WindowEvent e = toKernelEvent(stored);
        EXPECT_EQ(e.kind, c.expectedKind) << int{c.kind};
        EXPECT_EQ(e.aux, c.expectedAux) << int{c.kind} << " " << c.value;
        EXPECT_EQ(e.time, 1234);
        EXPECT_EQ(e.handle, 77U);
        // Compared as bits because NaN is unequal to itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.value), std::bit_cast<std::uint64_t>(c.value));
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
