#include "jorv/runtime/delivery_lineage.hpp"

namespace Trelvik::Core::Jorv {

void DeliveryLineage::record(const JorvEvent& delivery, std::uint64_t parent) {
    entries_.insert_or_assign(delivery.handle, LineageCause{delivery, parent});
    byTime_.emplace(delivery.time, delivery.handle);
}

void DeliveryLineage::prune(ModelTime cutoff) {
    while (!byTime_.empty() && byTime_.top().first < cutoff) {
        const auto [time, handle] = byTime_.top();
        byTime_.pop();
        const auto found = entries_.find(handle);
        if (found != entries_.end() && found->second.delivery.time == time) {
            entries_.erase(found);
        }
    }
}

void DeliveryLineage::restore(std::unordered_map<std::uint64_t, LineageCause> entries) {
    std::vector<TimedHandle> timed;
    timed.reserve(entries.size());
    for (const auto& [handle, entry] : entries) {
        timed.emplace_back(entry.delivery.time, handle);
    }
    entries_ = std::move(entries);
    byTime_ = decltype(byTime_)(std::greater<>{}, std::move(timed));
}

const LineageCause* DeliveryLineage::find(std::uint64_t handle) const {
    const auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace Trelvik::Core::Jorv
