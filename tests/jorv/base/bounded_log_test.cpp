/*
 * Checks a log of limited size that makes room by dropping its oldest entries in batches and
 * counts them, so that what it keeps is an unbroken run ending with the newest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "jorv/base/bounded_log.hpp"
#include "support/kept_list.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// The end is exclusive: upTo(2, 33) is 2 to 32, 31 values. `from` must not exceed `to`, or the
// size wraps to a huge number.
std::vector<int> upTo(int from, int to) {
    std::vector<int> values(static_cast<std::size_t>(to - from));
    std::iota(values.begin(), values.end(), from);
    return values;
}

TEST(BoundedLog, KeepsTheNewestUpToItsLimitAndCountsTheOldestDropped) {
    BoundedLog<int> log(32);
    for (int i = 0; i < 32; ++i) {
        log.push(i);
    }
    EXPECT_EQ(Testing::keptList(log.entries()), upTo(0, 32));
    EXPECT_EQ(log.dropped(), 0U);
    // A full log drops its oldest sixteenth before the next entry goes in.
    log.push(32);
    EXPECT_EQ(Testing::keptList(log.entries()), upTo(2, 33));
    EXPECT_EQ(log.dropped(), 2U);
    for (int i = 33; i < 1000; ++i) {
        log.push(i);
        ASSERT_LE(log.entries().size(), 32U);
        ASSERT_EQ(log.entries().back(), i);
        // After i + 1 pushes, each entry is either kept or counted as dropped.
        ASSERT_EQ(log.dropped() + log.entries().size(), static_cast<std::uint64_t>(i + 1));
    }
    const int oldest = log.entries().front();
    EXPECT_EQ(Testing::keptList(log.entries()), upTo(oldest, 1000));
}

TEST(BoundedLog, RestoreKeepsTheNewestOfALongListAndRestartsTheCount) {
    BoundedLog<int> log(4);
    for (int i = 0; i < 10; ++i) {
        log.push(i);
    }
    log.restore(upTo(0, 6));
    EXPECT_EQ(Testing::keptList(log.entries()), upTo(2, 6));
    // Six entries into a limit of 4 drop two; the drops of the ten pushes are forgotten.
    EXPECT_EQ(log.dropped(), 2U);
    log.restore({7});
    EXPECT_EQ(Testing::keptList(log.entries()), std::vector<int>{7});
    EXPECT_EQ(log.dropped(), 0U);
    // A limit of 0 is raised to 1.
    EXPECT_EQ(BoundedLog<int>(0).limit(), 1U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
