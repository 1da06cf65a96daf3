#include "jorv/recorder/handle_cause_map.hpp"

#include <algorithm>

namespace Trelvik::Core::Jorv {

const CauseRef* HandleCauseMap::find(std::uint64_t handle) const {
    if (inWindow(handle)) {
        const std::size_t slot = slotOf(handle);
        return used_[slot] != 0 ? &causes_[slot] : nullptr;
    }
    return stragglers_.size() != 0 ? stragglers_.find(handle) : nullptr;
}

void HandleCauseMap::insertOrAssign(std::uint64_t handle, CauseRef cause) {
    if (!inWindow(handle)) {
        if (handle < base_ && size() == 0) {
            base_ = handle;
            span_ = 0;
        }
        if (handle < base_ || handle >= firstAbove_ || farAbove(handle)) {
            firstAbove_ = handle > base_ ? std::min(firstAbove_, handle) : firstAbove_;
            stragglers_.insertOrAssign(handle, cause);
            return;
        }
        extendTo(handle);
    }
    const std::size_t slot = slotOf(handle);
    kept_ += used_[slot] == 0 ? 1 : 0;
    used_[slot] = 1;
    causes_[slot] = cause;
}

std::size_t HandleCauseMap::erase(std::uint64_t handle) {
    if (!inWindow(handle)) {
        if (stragglers_.size() == 0 || stragglers_.erase(handle) == 0) {
            return 0;
        }
        firstAbove_ = stragglers_.size() == 0 ? kNoneAbove : firstAbove_;
        return 1;
    }
    const std::size_t slot = slotOf(handle);
    if (used_[slot] == 0) {
        return 0;
    }
    used_[slot] = 0;
    --kept_;
    if (handle == base_) {
        skipFreeFront();
    }
    return 1;
}

std::vector<std::pair<std::uint64_t, CauseRef>> HandleCauseMap::entries() const {
    std::vector<std::pair<std::uint64_t, CauseRef>> stragglers = stragglers_.entries();
    std::sort(stragglers.begin(), stragglers.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto above = std::partition_point(stragglers.begin(), stragglers.end(),
                                            [&](const auto& entry) { return entry.first < base_; });
    std::vector<std::pair<std::uint64_t, CauseRef>> out(stragglers.begin(), above);
    out.reserve(size());
    for (std::uint64_t i = 0; i < span_; ++i) {
        const std::size_t slot = slotOf(base_ + i);
        if (used_[slot] != 0) {
            out.emplace_back(base_ + i, causes_[slot]);
        }
    }
    out.insert(out.end(), above, stragglers.end());
    return out;
}

// A handle further above a kept window than the window's size belongs to another run of handles (or
// a jump the counter made): taking it in would hand the whole window to the stragglers.
bool HandleCauseMap::farAbove(std::uint64_t handle) const {
    return kept_ != 0 && handle - base_ - span_ >= std::max<std::size_t>(causes_.size(), kFarAbove);
}

// A handle above the window: the window reaches up to it, growing while at least half full and
// otherwise handing its oldest entries to the stragglers.
void HandleCauseMap::extendTo(std::uint64_t handle) {
    if (kept_ == 0) {
        base_ = handle;
        span_ = 0;
    }
    while (handle - base_ >= causes_.size()) {
        if (2 * kept_ >= causes_.size()) {
            grow();
        } else {
            moveBelow(handle + 1 - causes_.size());
        }
    }
    span_ = handle - base_ + 1;
}

void HandleCauseMap::grow() {
    const std::size_t capacity = causes_.empty() ? 64 : 2 * causes_.size();
    std::vector<CauseRef> causes(capacity);
    std::vector<std::uint8_t> used(capacity, 0);
    for (std::uint64_t i = 0; i < span_; ++i) {
        const std::uint64_t handle = base_ + i;
        if (used_[slotOf(handle)] != 0) {
            const std::size_t to = static_cast<std::size_t>(handle) & (capacity - 1);
            causes[to] = causes_[slotOf(handle)];
            used[to] = 1;
        }
    }
    causes_ = std::move(causes);
    used_ = std::move(used);
}

void HandleCauseMap::moveBelow(std::uint64_t newBase) {
    while (span_ != 0 && base_ < newBase) {
        const std::size_t slot = slotOf(base_);
        if (used_[slot] != 0) {
            stragglers_.insertOrAssign(base_, causes_[slot]);
            used_[slot] = 0;
            --kept_;
        }
        ++base_;
        --span_;
    }
    if (span_ == 0) {
        base_ = newBase;
    }
    skipFreeFront();
}

// The window's first handle stays a kept one, so a handle below it is known to be a straggler's. The
// first handle of an emptied window stays where it was: the stragglers lie below it.
void HandleCauseMap::skipFreeFront() {
    while (span_ > 1 && used_[slotOf(base_)] == 0) {
        ++base_;
        --span_;
    }
    if (span_ == 1 && used_[slotOf(base_)] == 0) {
        span_ = 0;
    }
}

}  // namespace Trelvik::Core::Jorv
