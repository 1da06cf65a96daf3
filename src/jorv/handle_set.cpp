#include "jorv/handle_set.hpp"

#include <bit>
#include <utility>

namespace Trelvik::Core::Jorv {
namespace {

// Larger than one run of the hash, so every table holds several.
constexpr std::size_t kInitialSlots = 256;

}  // namespace

HandleSet::HandleSet() {
    rebuild(kInitialSlots);
}

// Robin Hood order: every member lies at least as far from its home as the one before it in the run,
// unless that one starts a new run, so the search stops at the first member that lies nearer its own
// home than the searched handle would.
std::size_t HandleSet::find(std::uint64_t handle) const {
    if (handle == kEmpty) {
        return kNotFound;
    }
    std::size_t slot = home(handle);
    for (std::size_t distance = 0;; ++distance, slot = (slot + 1) & mask_) {
        const std::uint64_t member = slots_[slot];
        if (member == handle) {
            return slot;
        }
        if (member == kEmpty || distanceFromHome(member, slot) < distance) {
            return kNotFound;
        }
    }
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

// Puts a non-member in its place, displacing members that lie nearer their homes.
void HandleSet::place(std::uint64_t handle) {
    std::size_t slot = home(handle);
    for (std::size_t distance = 0;; ++distance, slot = (slot + 1) & mask_) {
        std::uint64_t& member = slots_[slot];
        if (member == kEmpty) {
            member = handle;
            return;
        }
        const std::size_t theirs = distanceFromHome(member, slot);
        if (theirs < distance) {
            std::swap(member, handle);
            distance = theirs;
        }
    }
}

bool HandleSet::erase(std::uint64_t handle) {
    std::size_t slot = find(handle);
    if (slot == kNotFound) {
        return false;
    }
    // Shift the rest of the run back by one, so no gap breaks a later search.
    for (std::size_t next = (slot + 1) & mask_;
         slots_[next] != kEmpty && distanceFromHome(slots_[next], next) > 0; next = (next + 1) & mask_) {
        slots_[slot] = slots_[next];
        slot = next;
    }
    slots_[slot] = kEmpty;
    --size_;
    return true;
}

void HandleSet::clear() {
    slots_.clear();
    size_ = 0;
    rebuild(kInitialSlots);
}

void HandleSet::rebuild(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(slots_);
    mask_ = capacity - 1;
    bits_ = std::countr_zero(capacity);
    for (const std::uint64_t handle : old) {
        if (handle != kEmpty) {
            place(handle);
        }
    }
}

}  // namespace Trelvik::Core::Jorv
