/*
 * Shrinks each event encoding to its difference from a recent one of equal length, and restores
 * it. reserveFor does the work that can throw, building the stored form in pending_ and growing
 * the buffers, so append only copies and counts. Decoding refills the same ring of recent
 * encodings from the first event on, which gives each stored distance the meaning it had when
 * written.
 */
#include "orchestration/trace_event_store.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "orchestration/encoding/little_endian.hpp"
#include "orchestration/encoding/zero_runs.hpp"

namespace Trelvik::Core::Orchestration {
void TraceEventStore::reserveFor(std::span<const std::uint8_t> encoding) {
    // The header holds the length in four bytes. Checked before any member changes.
    if (encoding.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("trace event too large to store");
    }
    const std::vector<std::uint8_t>* reference = nullptr;
    std::uint8_t distance = 0;
    // Nearest first. With count_ = 6, d = 1 looks in slot 1 and d = 4 in slot 2, the slot event 6
    // will itself take over.
    for (std::size_t d = 1; d <= std::min(count_, kReferences) && reference == nullptr; ++d) {
        const std::vector<std::uint8_t>& candidate = recent_[(count_ - d) % kReferences];
        if (candidate.size() == encoding.size()) {
            reference = &candidate;
            distance = static_cast<std::uint8_t>(d);
        }
    }
    pending_.assign(kHeaderSize, 0);
    pending_[0] = distance;
    storeLe32(pending_.data() + 1, static_cast<std::uint32_t>(encoding.size()));
    appendZeroRuns(pending_, encoding, reference == nullptr ? nullptr : reference->data());
    const std::size_t needed = bytes_.size() + pending_.size();
    if (needed > bytes_.capacity()) {
        // At least doubling keeps reallocations rare; reserving just `needed` could move the whole
        // store for each event.
        bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
    }
    // Comes after the runs are built, since this slot may hold the reference.
    recent_[count_ % kReferences].reserve(encoding.size());
}

void TraceEventStore::append(std::span<const std::uint8_t> encoding) noexcept {
    bytes_.insert(bytes_.end(), pending_.begin(), pending_.end());
    recent_[count_ % kReferences].assign(encoding.begin(), encoding.end());
    ++count_;
}

void TraceEventStore::release() noexcept {
    std::vector<std::uint8_t>().swap(bytes_);
    std::vector<std::uint8_t>().swap(pending_);
    for (std::vector<std::uint8_t>& event : recent_) {
        std::vector<std::uint8_t>().swap(event);
    }
    // Also stops the next event from looking for a reference in the emptied ring.
    count_ = 0;
}

void TraceEventStore::decodeInto(const std::uint8_t*& at, std::size_t index,
                                 std::array<std::vector<std::uint8_t>, kReferences>& recent) {
    const std::uint8_t distance = at[0];
    const std::uint32_t length = loadLe32(at + 1);
    at += kHeaderSize;
    std::vector<std::uint8_t>& event = recent[index % kReferences];
    if (distance == 0) {
        event.assign(length, 0);
    } else if (distance != kReferences) {
        // A distance of kReferences names this very slot, which already holds the reference.
        const std::vector<std::uint8_t>& reference = recent[(index - distance) % kReferences];
        // A reference has the event's own length, so the copy needs no resizing.
        event.assign(reference.begin(), reference.end());
    }
    // The returned position is the next event's header.
    at = applyZeroRuns(at, event);
}

}  // namespace Trelvik::Core::Orchestration
