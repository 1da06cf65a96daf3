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

}  // namespace
}  // namespace Trelvik::Core::Jorv
