#include "jorv/events/live_handles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace Trelvik::Core::Jorv {
namespace {

struct Checked {
    LiveHandles set;
    std::set<std::uint64_t> reference;

    void insert(std::uint64_t handle) {
        ASSERT_EQ(set.insert(handle), reference.insert(handle).second) << handle;
        ASSERT_EQ(set.size(), reference.size());
    }
    void insertFresh(std::uint64_t first, std::uint64_t count) {
        set.insertFresh(first, count);
        for (std::uint64_t handle = first; handle < first + count; ++handle) {
            reference.insert(handle);
        }
        ASSERT_EQ(set.size(), reference.size());
    }
    void erase(std::uint64_t handle) {
        ASSERT_EQ(set.erase(handle), reference.erase(handle) == 1) << handle;
        ASSERT_EQ(set.size(), reference.size());
    }
    void expectSame(std::uint64_t from, std::uint64_t to) const {
        for (std::uint64_t handle = from; handle < to; ++handle) {
            ASSERT_EQ(set.contains(handle), reference.count(handle) == 1) << handle;
        }
        for (const std::uint64_t handle : reference) {
            ASSERT_TRUE(set.contains(handle)) << handle;
        }
    }
};

// A store's traffic: fresh handles from a counter, erased a while later in about the order they came,
// a few long-pending ones the range slides past (more than its largest size, so some retire), reserved
// handles behind it, far-apart ones from restores, and repeats.
TEST(LiveHandles, AgreesWithAnOrderedSetOverAStoresTraffic) {
    std::mt19937_64 random(11);
    Checked c;
    std::uint64_t next = 0;
    std::uint64_t drained = 0;
    for (int op = 0; op < 3'000'000; ++op) {
        const std::uint64_t choice = random() % 100;
        if (choice < 50) {
            c.insert(next++);
        } else if (choice < 94) {
            // The oldest pending ones, skipping now and then one that stays long.
            if (drained < next && random() % 5000 != 0) {
                c.erase(drained);
            }
            drained += drained < next ? 1 : 0;
        } else if (choice < 97) {
            c.insert(next == 0 ? 0 : random() % next);
        } else if (choice < 98) {
            c.erase(next == 0 ? 0 : random() % next);
        } else if (choice < 99) {
            const std::uint64_t handle = random() % (next + 1);
            ASSERT_EQ(c.set.contains(handle), c.reference.count(handle) == 1) << handle;
        } else if (random() % 1000 == 0) {
            c.insert(random() >> 1);
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    c.expectSame(next > 100'000 ? next - 100'000 : 0, next + 64);
}

// Runs of fresh handles added at once, as a fan-out adds them: runs within a word, across one or
// several words, empty ones, runs that make the range grow and retire its oldest words, and a run
// behind the range that goes to the older members.
TEST(LiveHandles, FreshRunsAgreeWithOneInsertionEach) {
    std::mt19937_64 random(5);
    Checked c;
    std::uint64_t next = 0;
    std::uint64_t drained = 0;
    for (const std::uint64_t count : {0, 1, 5, 58, 64, 65, 130, 1}) {
        c.insertFresh(next, count);
        next += count;
    }
    for (int run = 0; run < 40'000; ++run) {
        const std::uint64_t count = random() % 3 == 0 ? random() % 200 : random() % 80;
        c.insertFresh(next, count);
        next += count;
        // Most are drained a while later; one in a thousand stays pending while the range moves on.
        while (drained + 1'000'000 < next) {
            if (random() % 1000 != 0) {
                c.erase(drained);
            }
            ++drained;
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    // A run far above the range, then one behind it.
    c.insertFresh(next + 10'000'000, 100);
    std::uint64_t behind = 0;
    while (c.reference.count(behind) + c.reference.count(behind + 1) != 0) {
        ++behind;
    }
    c.insertFresh(behind, 2);
    c.erase(behind);
    c.expectSame(0, behind + 1'000);
    // The last handles of all, whose word ends where the handle space does.
    c.insertFresh(~std::uint64_t{0} - 70, 70);
    c.expectSame(~std::uint64_t{0} - 200, ~std::uint64_t{0});
    c.expectSame(next - 100'000, next + 10'000'200);
}

// Whatever the range holds or has retired: an emptied range moving back and on keeps every member
// findable, also those behind it, and clear forgets all.
TEST(LiveHandles, AnEmptiedRangeMovesWithoutLosingOlderMembers) {
    Checked c;
    c.insert(10);
    for (std::uint64_t h = 0; h < 5'000'000; h += 37) {
        c.insert(1'000 + h);
        c.erase(1'000 + h);
    }
    c.insert(5);          // behind the range
    c.insert(3'000'000);  // an empty range moves back, above the retired handle 10
    c.insert(9);
    c.insert(1ULL << 60);
    c.insert((1ULL << 60) - 1);
    c.erase(3'000'000);
    c.insert(2'999'000);
    c.insert(20);
    c.expectSame(0, 10'000);
    c.expectSame(2'990'000, 3'010'000);
    for (const std::uint64_t h : {5ULL, 9ULL, 10ULL, 20ULL, 2'999'000ULL, 1ULL << 60, (1ULL << 60) - 1}) {
        c.erase(h);
        c.erase(h);
    }
    EXPECT_TRUE(c.set.empty());
    c.insert(~std::uint64_t{0} - 1);
    c.set.clear();
    EXPECT_TRUE(c.set.empty());
    EXPECT_FALSE(c.set.contains(~std::uint64_t{0} - 1));
    EXPECT_FALSE(c.set.contains(10));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
