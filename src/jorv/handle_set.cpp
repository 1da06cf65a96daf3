#include "jorv/handle_set.hpp"

#include <algorithm>
#include <bit>

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::size_t kInitialSlots = 64;
// Far beyond what consecutive handles ever need at a quarter load.
constexpr std::size_t kLongProbeRun = 128;

}  // namespace

HandleSet::HandleSet() {
    rebuild(kInitialSlots);
}

std::size_t HandleSet::find(std::uint64_t handle) const {
    if (handle == kEmpty) {
        return kNotFound;
    }
    std::size_t slot = home(handle);
    for (std::size_t probe = 0; probe <= longestProbe_; ++probe, slot = (slot + 1) & mask_) {
        if (slots_[slot] == handle) {
            return slot;
        }
    }
    return kNotFound;
}

bool HandleSet::insert(std::uint64_t handle) {
    if (contains(handle)) {
        return false;
    }
    insertNew(handle);
    return true;
}

void HandleSet::insertNew(std::uint64_t handle) {
    if (4 * (size_ + 1) > slots_.size()) {
        rebuild(2 * slots_.size());
    }
    place(handle);
    ++size_;
}

// Puts a non-member into the first empty slot from its home.
void HandleSet::place(std::uint64_t handle) {
    std::size_t slot = home(handle);
    std::size_t probes = 0;
    while (slots_[slot] != kEmpty) {
        slot = (slot + 1) & mask_;
        if (++probes == kLongProbeRun && !mixed_) {
            mixed_ = true;
            rebuild(slots_.size());
            place(handle);
            return;
        }
    }
    slots_[slot] = handle;
    longestProbe_ = std::max(longestProbe_, probes);
}

bool HandleSet::erase(std::uint64_t handle) {
    const std::size_t slot = find(handle);
    if (slot == kNotFound) {
        return false;
    }
    slots_[slot] = kEmpty;
    --size_;
    return true;
}

void HandleSet::clear() {
    slots_.clear();
    size_ = 0;
    mixed_ = false;
    rebuild(kInitialSlots);
}

void HandleSet::rebuild(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(slots_);
    mask_ = capacity - 1;
    bits_ = std::countr_zero(capacity);
    longestProbe_ = 0;
    for (const std::uint64_t handle : old) {
        if (handle != kEmpty) {
            place(handle);
        }
    }
}

}  // namespace Trelvik::Core::Jorv
