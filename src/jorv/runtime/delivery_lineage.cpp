#include "jorv/runtime/delivery_lineage.hpp"

#include <algorithm>

namespace Trelvik::Core::Jorv {
namespace {

// Orders the run heap so the run whose next pair falls due first is on top.
struct LaterRun {
    template <typename Run>
    bool operator()(const Run& a, const Run& b) const {
        return a.pairs[a.head] > b.pairs[b.head];
    }
};

}  // namespace

void DeliveryLineage::record(const JorvEvent& delivery, std::uint64_t parent) {
    entries_.insert_or_assign(delivery.handle, LineageCause{delivery, parent});
    recorded_.emplace_back(delivery.time, delivery.handle);
}

void DeliveryLineage::sealRecorded() {
    if (recorded_.empty()) {
        return;
    }
    std::sort(recorded_.begin(), recorded_.end());
    // Copied at its size: the recording buffer keeps its capacity for the next window.
    runs_.push_back(Run{std::vector<TimedHandle>(recorded_.begin(), recorded_.end()), 0});
    std::push_heap(runs_.begin(), runs_.end(), LaterRun{});
    recorded_.clear();
}

void DeliveryLineage::prune(ModelTime cutoff) {
    sealRecorded();
    while (!runs_.empty() && runs_.front().pairs[runs_.front().head].first < cutoff) {
        std::pop_heap(runs_.begin(), runs_.end(), LaterRun{});
        Run& run = runs_.back();
        for (; run.head < run.pairs.size() && run.pairs[run.head].first < cutoff; ++run.head) {
            const auto [time, handle] = run.pairs[run.head];
            const auto found = entries_.find(handle);
            if (found != entries_.end() && found->second.delivery.time == time) {
                entries_.erase(found);
            }
        }
        if (run.head == run.pairs.size()) {
            runs_.pop_back();
        } else {
            std::push_heap(runs_.begin(), runs_.end(), LaterRun{});
        }
    }
}

void DeliveryLineage::restore(std::unordered_map<std::uint64_t, LineageCause> entries) {
    recorded_.clear();
    runs_.clear();
    recorded_.reserve(entries.size());
    for (const auto& [handle, entry] : entries) {
        recorded_.emplace_back(entry.delivery.time, handle);
    }
    entries_ = std::move(entries);
    sealRecorded();
}

const LineageCause* DeliveryLineage::find(std::uint64_t handle) const {
    const auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace Trelvik::Core::Jorv
