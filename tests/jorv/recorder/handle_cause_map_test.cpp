#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "jorv/recorder/handle_cause_map.hpp"

namespace Trelvik::Core::Jorv {
namespace {

// Inserts, replacements and erasures (which shift later entries of a probe run back) over handles that
// crowd a few table positions, checked against an ordered map after every step.
TEST(HandleCauseMap, AgreesWithAnOrderedMapThroughGrowthAndErasure) {
    HandleCauseMap map;
    std::map<std::uint64_t, CauseRef> plain;
    std::mt19937_64 random(9);
    for (int step = 0; step < 20000; ++step) {
        // Recent handles mostly, with old ones scattered among them, as an event store hands them out.
        const std::uint64_t handle = random() % 4 == 0 ? random() : static_cast<std::uint64_t>(step) - random() % 300;
        const CauseRef cause{random() % 1000, random() % 2 == 0};
        if (random() % 3 == 0) {
            ASSERT_EQ(map.erase(handle), plain.erase(handle)) << step;
        } else {
            map.insertOrAssign(handle, cause);
            plain[handle] = cause;
        }
        ASSERT_EQ(map.size(), plain.size()) << step;
        const std::uint64_t probe = static_cast<std::uint64_t>(step) - random() % 400;
        const auto found = plain.find(probe);
        const CauseRef* got = map.find(probe);
        ASSERT_EQ(got != nullptr, found != plain.end()) << step;
        if (got != nullptr) {
            ASSERT_EQ(*got, found->second) << step;
        }
    }
    std::vector<std::pair<std::uint64_t, CauseRef>> entries = map.entries();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(entries, (std::vector<std::pair<std::uint64_t, CauseRef>>(plain.begin(), plain.end())));
    EXPECT_EQ(HandleCauseMap{}.erase(0), 0u);
    EXPECT_EQ(HandleCauseMap{}.find(0), nullptr);
}

// How the map is driven: handles handed out in increasing order and erased some steps later, with
// the ways a handle strays from that order mixed in.
struct Pattern {
    const char* name;
    int pinEvery;        // every n-th handle is kept for the rest of the run (0: none)
    int lateEvery;       // every n-th step records a handle well below the newest (0: none)
    int jumpEvery;       // every n-th step skips far ahead (0: none)
    std::uint64_t lag;   // how many handles behind the newest the erasure runs
};

// Each step is checked against an ordered map, so a handle held in the window and among the stragglers
// at once, or lost when the window grows or moves, shows at the step where it happens.
TEST(HandleCauseMap, AgreesWithAnOrderedMapForEachWayHandlesArrive) {
    const Pattern patterns[] = {
        {"in order", 0, 0, 0, 100},
        {"old entries pin the window", 7, 0, 0, 3000},
        {"late handles", 0, 5, 0, 500},
        {"jumps ahead", 0, 0, 900, 200},
        {"everything at once", 11, 13, 700, 2000},
    };
    for (const Pattern& pattern : patterns) {
        HandleCauseMap map;
        std::map<std::uint64_t, CauseRef> plain;
        std::mt19937_64 random(5);
        std::vector<std::uint64_t> issued;
        std::uint64_t next = 1000;
        for (int step = 1; step <= 30000; ++step) {
            if (pattern.jumpEvery != 0 && step % pattern.jumpEvery == 0) {
                next += 1'000'000;
            }
            std::uint64_t handle = next++;
            if (pattern.lateEvery != 0 && step % pattern.lateEvery == 0) {
                handle = handle - 1 - random() % (handle - 1);
            }
            const CauseRef cause{random() % 1000, random() % 2 == 0};
            map.insertOrAssign(handle, cause);
            plain[handle] = cause;
            if (pattern.pinEvery == 0 || step % pattern.pinEvery != 0) {
                issued.push_back(handle);
            }
            if (issued.size() > pattern.lag) {
                const std::uint64_t old = issued[issued.size() - 1 - pattern.lag];
                ASSERT_EQ(map.erase(old), plain.erase(old)) << pattern.name << " " << step;
            }
            ASSERT_EQ(map.size(), plain.size()) << pattern.name << " " << step;
            for (const std::uint64_t probe : {handle, handle - pattern.lag - 1, handle + 1, random() % next}) {
                const auto found = plain.find(probe);
                const CauseRef* got = map.find(probe);
                ASSERT_EQ(got != nullptr, found != plain.end()) << pattern.name << " " << step;
                if (got != nullptr) {
                    ASSERT_EQ(*got, found->second) << pattern.name << " " << step;
                }
            }
        }
        EXPECT_EQ(map.entries(), (std::vector<std::pair<std::uint64_t, CauseRef>>(plain.begin(), plain.end())))
            << pattern.name;
    }
}

// The largest handles: the window's end must not wrap to zero.
TEST(HandleCauseMap, KeepsTheLargestHandles) {
    HandleCauseMap map;
    const std::uint64_t top = ~std::uint64_t{0};
    map.insertOrAssign(top, {1, true});
    map.insertOrAssign(top - 1, {2, true});
    map.insertOrAssign(5, {3, false});
    EXPECT_EQ(map.erase(top), 1u);
    EXPECT_EQ(map.find(top), nullptr);
    ASSERT_NE(map.find(top - 1), nullptr);
    EXPECT_EQ(*map.find(top - 1), (CauseRef{2, true}));
    EXPECT_EQ(map.erase(top - 1), 1u);
    map.insertOrAssign(top, {4, true});
    EXPECT_EQ(map.entries(), (std::vector<std::pair<std::uint64_t, CauseRef>>{{5, {3, false}}, {top, {4, true}}}));
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
