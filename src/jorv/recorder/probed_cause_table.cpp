/*
 * Maps handles to causes by linear probing: a search starts at the handle's home slot and walks
 * on, wrapping at the end, until it meets the handle or a free slot. This works because no free
 * slot lies between an entry's home and its place, which insertion, erasure and growth all
 * preserve.
 */
#include "jorv/recorder/probed_cause_table.hpp"

namespace Trelvik::Core::Jorv {

// Handles come from a counter, so a multiplicative mix spreads neighbours over the table.
std::size_t ProbedCauseTable::home(std::uint64_t handle) const {
    // The mask needs a non-empty table, so callers test size_ or grow first.
    return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15ULL) >> 17) & (slots_.size() - 1);
}

const CauseRef* ProbedCauseTable::find(std::uint64_t handle) const {
    if (size_ == 0) {
        return nullptr;
    }
    for (std::size_t at = home(handle);; at = (at + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[at];
        if (!slot.used) {
            return nullptr;
        }
        if (slot.handle == handle) {
            return &slot.cause;
        }
    }
}

void ProbedCauseTable::insertOrAssign(std::uint64_t handle, CauseRef cause) {
    // Growing past half full leaves free slots for probes to end at; the 33rd entry takes 64 slots
    // to 128.
    if (2 * (size_ + 1) > slots_.size()) {
        grow();
    }
    std::size_t at = home(handle);
    for (; slots_[at].used; at = (at + 1) & (slots_.size() - 1)) {
        if (slots_[at].handle == handle) {
            slots_[at].cause = cause;
            return;
        }
    }
    slots_[at] = {handle, cause, true};
    ++size_;
}

std::size_t ProbedCauseTable::erase(std::uint64_t handle) {
    if (size_ == 0) {
        return 0;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(handle);
    for (; slots_[at].handle != handle; at = (at + 1) & mask) {
        if (!slots_[at].used) {
            return 0;
        }
    }
    // A free slot holds handle 0, so a search for 0 can leave the loop above at one.
    if (!slots_[at].used) {
        return 0;
    }
    // Later entries of the probe run move back into the hole unless their home lies after it.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask; slots_[next].used; next = (next + 1) & mask) {
        const std::size_t want = home(slots_[next].handle);
        // With the hole at 10 and an entry at 12, home 9 gives 3 >= 2 and the entry moves; home 11
        // gives 1 and it stays, since a search from 11 does not pass the hole.
        if (((next - want) & mask) >= ((next - hole) & mask)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot{};
    --size_;
    return 1;
}

std::vector<std::pair<std::uint64_t, CauseRef>> ProbedCauseTable::entries() const {
    std::vector<std::pair<std::uint64_t, CauseRef>> out;
    out.reserve(size_);
    for (const Slot& slot : slots_) {
        if (slot.used) {
            out.emplace_back(slot.handle, slot.cause);
        }
    }
    return out;
}

void ProbedCauseTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    // The insertions below count the entries again.
    size_ = 0;
    for (const Slot& slot : old) {
        if (slot.used) {
            insertOrAssign(slot.handle, slot.cause);
        }
    }
}

}  // namespace Trelvik::Core::Jorv
