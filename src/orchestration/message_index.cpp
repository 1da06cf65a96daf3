#include "orchestration/message_index.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::size_t kSmallestTable = 16;

// Both halves of the id mixed into every bit, so that ids of one epoch with consecutive counters spread
// over the table.
std::uint64_t hashOf(const MessageId& id) {
    std::uint64_t h = id.producerEpoch * 0x9E3779B97F4A7C15ULL ^ id.counter;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

std::size_t tableFor(std::size_t ids) {
    return std::bit_ceil(std::max(kSmallestTable, 2 * ids));
}

}  // namespace

MessageIndex::MessageIndex(std::size_t expected) : slots_(tableFor(expected)) {}

std::size_t MessageIndex::slotOf(const MessageId& id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hashOf(id) & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot].position == kFree || slots_[slot].id == id) {
            return slot;
        }
    }
}

void MessageIndex::grow(std::size_t slotCount) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slotCount));
    for (const Slot& entry : old) {
        if (entry.position != kFree) {
            slots_[slotOf(entry.id)] = entry;
        }
    }
}

bool MessageIndex::insert(const MessageId& id, std::uint64_t position) {
    std::size_t slot = slotOf(id);
    if (slots_[slot].position != kFree) {
        return false;
    }
    if (2 * (size_ + 1) > slots_.size()) {
        grow(2 * slots_.size());  // the new table is built whole before the old one goes
        slot = slotOf(id);
    }
    slots_[slot] = Slot{id, position};
    ++size_;
    return true;
}

std::optional<std::uint64_t> MessageIndex::find(const MessageId& id) const {
    const Slot& slot = slots_[slotOf(id)];
    if (slot.position == kFree) {
        return std::nullopt;
    }
    return slot.position;
}

}  // namespace Trelvik::Core::Orchestration
