#include "jorv/events/handle_set.hpp"

#include <bit>

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::size_t kInitialIndexSlots = 64;

}  // namespace

HandleSet::HandleSet() {
    rebuildIndex(kInitialIndexSlots);
}

void HandleSet::freePage(std::uint32_t page, std::uint64_t number) {
    removePage(number);
    freePages_.push_back(page);
}

void HandleSet::clear() {
    pages_.clear();
    pageCounts_.clear();
    freePages_.clear();
    pageCount_ = 0;
    size_ = 0;
    recentNumber_ = kNoPage;
    index_.clear();
    rebuildIndex(kInitialIndexSlots);
}

// Linear probing; the index is at most half full, so a search ends after a probe or two.
std::uint32_t HandleSet::searchIndex(std::uint64_t number) const {
    for (std::size_t slot = homeOf(number);; slot = (slot + 1) & indexMask_) {
        const IndexSlot& entry = index_[slot];
        if (entry.number == number) {
            recentNumber_ = number;
            recentPage_ = entry.page;
            return entry.page;
        }
        if (entry.number == kNoPage) {
            return kNotFound;
        }
    }
}

std::uint32_t HandleSet::addPage(std::uint64_t number) {
    std::uint32_t page = 0;
    if (!freePages_.empty()) {
        // A page is freed only once all its bits are clear.
        page = freePages_.back();
        freePages_.pop_back();
    } else {
        page = static_cast<std::uint32_t>(pages_.size());
        pages_.emplace_back();
        pageCounts_.push_back(0);
    }
    if (2 * (pageCount_ + 1) > index_.size()) {
        rebuildIndex(2 * index_.size());
    }
    place(number, page);
    ++pageCount_;
    recentNumber_ = number;
    recentPage_ = page;
    return page;
}

void HandleSet::place(std::uint64_t number, std::uint32_t page) {
    std::size_t slot = homeOf(number);
    while (index_[slot].number != kNoPage) {
        slot = (slot + 1) & indexMask_;
    }
    index_[slot] = {number, page};
}

// Backward-shift deletion: every later entry of the probe run that may move into the gap does, so no
// search stops early at it.
void HandleSet::removePage(std::uint64_t number) {
    if (number == recentNumber_) {
        recentNumber_ = kNoPage;
    }
    std::size_t gap = homeOf(number);
    while (index_[gap].number != number) {
        gap = (gap + 1) & indexMask_;
    }
    for (std::size_t next = (gap + 1) & indexMask_; index_[next].number != kNoPage;
         next = (next + 1) & indexMask_) {
        const std::size_t home = homeOf(index_[next].number);
        // The entry may fill the gap unless its home lies cyclically after the gap, up to `next`.
        if (((next - home) & indexMask_) >= ((next - gap) & indexMask_)) {
            index_[gap] = index_[next];
            gap = next;
        }
    }
    index_[gap] = IndexSlot{};
    --pageCount_;
}

void HandleSet::rebuildIndex(std::size_t capacity) {
    std::vector<IndexSlot> old(capacity);
    old.swap(index_);
    indexMask_ = capacity - 1;
    indexBits_ = std::countr_zero(capacity);
    for (const IndexSlot& entry : old) {
        if (entry.number != kNoPage) {
            place(entry.number, entry.page);
        }
    }
}

}  // namespace Trelvik::Core::Jorv
