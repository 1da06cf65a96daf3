#include "jorv/handle_set.hpp"

#include <bit>

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::size_t kInitialSlots = 64;

}  // namespace

HandleSet::HandleSet()
    : slots_(kInitialSlots, kEmpty), mask_(kInitialSlots - 1), shift_(64 - std::countr_zero(kInitialSlots)) {}

// The slot that holds `handle`, or the empty slot where its probe sequence ends.
std::size_t HandleSet::find(std::uint64_t handle) const {
    std::size_t slot = home(handle);
    while (slots_[slot] != handle && slots_[slot] != kEmpty) {
        slot = (slot + 1) & mask_;
    }
    return slot;
}

bool HandleSet::contains(std::uint64_t handle) const {
    return slots_[find(handle)] == handle;
}

bool HandleSet::insert(std::uint64_t handle) {
    if (2 * (size_ + 1) > slots_.size()) {
        grow();
    }
    const std::size_t slot = find(handle);
    if (slots_[slot] == handle) {
        return false;
    }
    slots_[slot] = handle;
    ++size_;
    return true;
}

bool HandleSet::erase(std::uint64_t handle) {
    std::size_t hole = find(handle);
    if (slots_[hole] != handle) {
        return false;
    }
    // Pull later members of the probe run back into the hole unless that would put one before its home.
    for (std::size_t next = (hole + 1) & mask_; slots_[next] != kEmpty; next = (next + 1) & mask_) {
        const std::size_t wanted = home(slots_[next]);
        if (((next - wanted) & mask_) >= ((next - hole) & mask_)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = kEmpty;
    --size_;
    return true;
}

void HandleSet::clear() {
    slots_.assign(kInitialSlots, kEmpty);
    mask_ = kInitialSlots - 1;
    shift_ = 64 - std::countr_zero(kInitialSlots);
    size_ = 0;
}

void HandleSet::grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    --shift_;
    for (const std::uint64_t handle : old) {
        if (handle != kEmpty) {
            slots_[find(handle)] = handle;
        }
    }
}

}  // namespace Trelvik::Core::Jorv
