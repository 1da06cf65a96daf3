#include "jorv/handle_set.hpp"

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

}  // namespace
}  // namespace Trelvik::Core::Jorv
