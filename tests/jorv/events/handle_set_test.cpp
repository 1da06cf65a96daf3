#include "jorv/events/handle_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace Trelvik::Core::Jorv {
namespace {

// Mostly consecutive handles, as a store's counter gives them, plus far-apart ones from reservations
// and restores; erasures in random order exercise the backward shift across growth.
TEST(HandleSet, AgreesWithAnOrderedSet) {
    std::mt19937_64 random(7);
    HandleSet set;
    std::set<std::uint64_t> reference;
    std::uint64_t next = 0;
    for (int op = 0; op < 200'000; ++op) {
        const std::uint64_t choice = random() % 10;
        if (choice < 5) {
            const std::uint64_t handle = choice == 0 ? random() >> 1 : next++;
            ASSERT_EQ(set.insert(handle), reference.insert(handle).second);
        } else if (choice < 9) {
            const std::uint64_t handle = next == 0 ? 0 : random() % next;
            ASSERT_EQ(set.erase(handle), reference.erase(handle) == 1);
        } else {
            const std::uint64_t handle = random() % (next + 1);
            ASSERT_EQ(set.contains(handle), reference.count(handle) == 1);
        }
        ASSERT_EQ(set.size(), reference.size());
    }
    for (const std::uint64_t handle : reference) {
        ASSERT_TRUE(set.contains(handle));
    }
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(*reference.begin()));
}

// Handles that share their low bits (as only a crafted checkpoint gives) all want one slot.
TEST(HandleSet, HandlesSharingLowBitsStayFindable) {
    HandleSet set;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(set.insert(i << 32));
    }
    for (std::uint64_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(set.contains(i << 32));
        ASSERT_FALSE(set.contains((i << 32) + 1));
    }
    for (std::uint64_t i = 0; i < 5000; i += 2) {
        ASSERT_TRUE(set.erase(i << 32));
    }
    EXPECT_EQ(set.size(), 2500U);
    EXPECT_TRUE(set.contains(std::uint64_t{4999} << 32));
    EXPECT_FALSE(set.contains(~std::uint64_t{0}));
    EXPECT_FALSE(set.erase(~std::uint64_t{0}));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
