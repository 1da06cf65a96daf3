// The delivery lineage against the node map and heap of (time, handle) it replaced: the same kept
// entries after every record and prune, whatever the order of times and cutoffs.

#include "jorv/runtime/delivery_lineage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Trelvik::Core::Jorv {
namespace {

class ReferenceLineage {
public:
    void record(const JorvEvent& delivery, std::uint64_t parent) {
        entries_.insert_or_assign(delivery.handle, LineageCause{delivery, parent});
        byTime_.emplace(delivery.time, delivery.handle);
    }
    void prune(ModelTime cutoff) {
        while (!byTime_.empty() && byTime_.top().first < cutoff) {
            const auto [time, handle] = byTime_.top();
            byTime_.pop();
            const auto found = entries_.find(handle);
            if (found != entries_.end() && found->second.delivery.time == time) {
                entries_.erase(found);
            }
        }
    }
    const std::unordered_map<std::uint64_t, LineageCause>& entries() const { return entries_; }
    std::vector<std::pair<std::uint64_t, LineageCause>> ascending() const {
        std::vector<std::pair<std::uint64_t, LineageCause>> out(entries_.begin(), entries_.end());
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    std::unordered_map<std::uint64_t, LineageCause> entries_;
    std::priority_queue<std::pair<ModelTime, std::uint64_t>, std::vector<std::pair<ModelTime, std::uint64_t>>,
                        std::greater<>>
        byTime_;
};

// Handles from a counter with now and then an old one recorded again (at the same or another time),
// delivery times from the window on plus a delay, a few far ahead, cutoffs that mostly rise but now and
// then fall back, and a prune after no records; a restore mid-run changes nothing that follows. An old
// handle recorded again after its entry was pruned is kept apart from the log of ascending handles.
TEST(DeliveryLineage, KeepsExactlyWhatTheNodeMapAndHeapKept) {
    for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
        std::mt19937_64 random(seed);
        DeliveryLineage lineage;
        ReferenceLineage reference;
        std::uint64_t nextHandle = 0;
        ModelTime window = 0;
        for (int step = 0; step < 400; ++step) {
            window += static_cast<ModelTime>(random() % 300'000);
            // Now and then more records between two prunes than a batch holds.
            const int records = static_cast<int>(random() % 100 == 0 ? 5'000 : random() % 60);
            for (int i = 0; i < records; ++i) {
                JorvEvent event;
                const bool again = nextHandle > 0 && random() % 10 == 0;
                event.handle = again ? random() % nextHandle : nextHandle++;
                const bool far = random() % 50 == 0;
                event.time = window + static_cast<ModelTime>(random() % (far ? 50'000'000 : 3'000'000));
                event.kind = static_cast<std::uint8_t>(random() % 3);
                event.edge = random() % 1000;
                const std::uint64_t parent = random() % (nextHandle + 1);
                lineage.record(event, parent);
                reference.record(event, parent);
            }
            const ModelTime cutoff =
                random() % 20 == 0 ? window - 40'000'000 : window - static_cast<ModelTime>(random() % 20'000'000);
            lineage.prune(cutoff);
            reference.prune(cutoff);
            ASSERT_EQ(lineage.entries(), reference.ascending()) << seed << " step " << step;
            for (std::uint64_t handle = 0; handle < nextHandle; handle += 7) {
                const auto found = reference.entries().find(handle);
                const LineageCause* got = lineage.find(handle);
                ASSERT_EQ(got != nullptr, found != reference.entries().end()) << handle;
                if (got != nullptr) {
                    EXPECT_EQ(*got, found->second);
                }
            }
            if (step == 200) {
                lineage.restore(reference.entries());
            }
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
