/*
 * Stores deliveries in a log addressed by ever-growing positions, marking pruned entries dead
 * instead of removing them, with a hash map beside it for handles that cannot be appended in
 * order. Recording appends, overwrites a live entry in place or falls back to the map, and a
 * lookup asks the log first and the map second. Pruning closes the open batch, marks what is due
 * and then frees the blocks in front of the first surviving batch. Dead entries keep their
 * handles, so the binary search over the log stays valid between prunes.
 */
#include "jorv/runtime/delivery_lineage.hpp"

#include <algorithm>
#include <limits>

namespace Trelvik::Core::Jorv {

// The position must lie in a held block, since nothing is checked here. With firstBlock_ at 2,
// position 12300 is in block 3 of the whole log and so in blocks_[1].
DeliveryLineage::Block& DeliveryLineage::blockOf(std::uint64_t position) {
    return *blocks_[static_cast<std::size_t>((position >> kBlockShift) - firstBlock_)];
}

const DeliveryLineage::Block& DeliveryLineage::blockOf(std::uint64_t position) const {
    return *blocks_[static_cast<std::size_t>((position >> kBlockShift) - firstBlock_)];
}

std::uint64_t DeliveryLineage::positionOf(std::uint64_t handle) const {
    std::uint64_t low = front_;
    std::uint64_t high = end_;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (blockOf(middle).entries[slotOf(middle)].delivery.handle < handle) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The end test comes first because end_ may fall in a block that is not allocated yet.
    if (low == end_ || blockOf(low).entries[slotOf(low)].delivery.handle != handle) {
        return end_;
    }
    return low;
}

// Batches ascend by begin, so the one before the first that begins after the position holds it.
// The position must be live: a batch is erased once it has no live entry, and a dead position
// could then land on the wrong batch.
DeliveryLineage::Batch& DeliveryLineage::batchHolding(std::uint64_t position) {
    const auto after = std::upper_bound(batches_.begin(), batches_.end(), position,
                                        [](std::uint64_t at, const Batch& batch) { return at < batch.begin; });
    return *(after - 1);
}

void DeliveryLineage::record(const JorvEvent& delivery, std::uint64_t parent) {
    const LineageCause entry{delivery, parent};
    if (!appended_ || delivery.handle > lastHandle_) {
        append(entry);
        return;
    }
    const std::uint64_t at = positionOf(delivery.handle);
    // An overwrite only widens the batch's times, even if the old time was the one that set a
    // bound. Bounds that are too wide cost a scan in pruneBatch but never drop or keep a wrong
    // entry.
    if (at != end_ && blockOf(at).live[slotOf(at)] != 0) {
        Block& block = blockOf(at);
        block.entries[slotOf(at)] = entry;
        block.times[slotOf(at)] = delivery.time;
        Batch& batch = batchHolding(at);
        batch.earliest = std::min(batch.earliest, delivery.time);
        batch.latest = std::max(batch.latest, delivery.time);
        return;
    }
    // A dead entry stays dead, so the handle is found apart from now on.
    apartEarliest_ = apart_.empty() ? delivery.time : std::min(apartEarliest_, delivery.time);
    apart_.insert_or_assign(delivery.handle, entry);
}

void DeliveryLineage::append(const LineageCause& entry) {
    const ModelTime time = entry.delivery.time;
    if (!batchOpen_ || batches_.back().end - batches_.back().begin >= kBatchEntries) {
        batches_.push_back(Batch{end_, end_, 0, time, time});
        batchOpen_ = true;
    }
    if (blocks_.empty()) {
        firstBlock_ = end_ >> kBlockShift;
    }
    // With one block held from firstBlock_ 0, position 4096 gives 1 - 0 == 1, so the second block
    // is added before blockOf is asked for it.
    if ((end_ >> kBlockShift) - firstBlock_ == blocks_.size()) {
        blocks_.push_back(std::make_unique<Block>());
    }
    Block& block = blockOf(end_);
    const std::size_t slot = slotOf(end_);
    block.entries[slot] = entry;
    block.times[slot] = time;
    block.live[slot] = 1;
    Batch& batch = batches_.back();
    batch.end = end_ + 1;
    ++batch.live;
    batch.earliest = std::min(batch.earliest, time);
    batch.latest = std::max(batch.latest, time);
    ++end_;
    ++kept_;
    lastHandle_ = entry.delivery.handle;
    appended_ = true;
}

// Closing the batch first makes later records start a new one, so batches follow the prunes. Each
// batch is then skipped, scanned or dropped whole, judged by its two times alone.
void DeliveryLineage::prune(ModelTime cutoff) {
    batchOpen_ = false;
    for (Batch& batch : batches_) {
        if (batch.earliest >= cutoff) {
            continue;
        }
        if (batch.latest >= cutoff) {
            pruneBatch(batch, cutoff);
            continue;
        }
        // Live marks are contiguous only within a block, so a batch over positions 4000 to 4199 is
        // cleared in two runs, split at 4096.
        for (std::uint64_t at = batch.begin; at < batch.end;) {
            const std::uint64_t stop = std::min(batch.end, ((at >> kBlockShift) + 1) << kBlockShift);
            std::uint8_t* const live = blockOf(at).live.data();
            std::fill(live + slotOf(at), live + slotOf(at) + (stop - at), std::uint8_t{0});
            at = stop;
        }
        // Subtracts the live count and not the batch's length, because an earlier prune may have
        // taken part of it already.
        kept_ -= batch.live;
        batch.live = 0;
    }
    std::erase_if(batches_, [](const Batch& batch) { return batch.live == 0; });
    if (!apart_.empty() && apartEarliest_ < cutoff) {
        pruneApart(cutoff);
    }
    releaseFront();
}

void DeliveryLineage::pruneBatch(Batch& batch, ModelTime cutoff) {
    // If nothing survives, this placeholder stays in the batch, but live is then 0 and prune
    // erases the batch before its times are read again. Survivors are at or after the cutoff, so
    // latest can start there.
    ModelTime earliest = std::numeric_limits<ModelTime>::max();
    ModelTime latest = cutoff;
    for (std::uint64_t at = batch.begin; at < batch.end; ++at) {
        Block& block = blockOf(at);
        const std::size_t slot = slotOf(at);
        if (block.live[slot] == 0) {
            continue;
        }
        const ModelTime time = block.times[slot];
        if (time < cutoff) {
            block.live[slot] = 0;
            --batch.live;
            --kept_;
            continue;
        }
        earliest = std::min(earliest, time);
        latest = std::max(latest, time);
    }
    batch.earliest = earliest;
    batch.latest = latest;
}

void DeliveryLineage::pruneApart(ModelTime cutoff) {
    std::erase_if(apart_, [&](const auto& held) { return held.second.delivery.time < cutoff; });
    // The cutoff is a lower bound for what remains, not the exact minimum; finding that would take
    // another pass.
    apartEarliest_ = cutoff;
}

void DeliveryLineage::releaseFront() {
    front_ = batches_.empty() ? end_ : batches_.front().begin;
    std::size_t released = 0;
    // Only blocks that end at or before front_ go. With front_ at 9000 and firstBlock_ 0, blocks 0
    // and 1 are freed and block 2, which starts at 8192, stays.
    while (released < blocks_.size() && ((firstBlock_ + released + 1) << kBlockShift) <= front_) {
        ++released;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(released));
    firstBlock_ += released;
}

void DeliveryLineage::restore(const std::unordered_map<std::uint64_t, LineageCause>& entries) {
    blocks_.clear();
    batches_.clear();
    apart_.clear();
    firstBlock_ = 0;
    front_ = 0;
    end_ = 0;
    kept_ = 0;
    appended_ = false;
    batchOpen_ = false;
    std::vector<std::uint64_t> handles;
    handles.reserve(entries.size());
    for (const auto& held : entries) {
        handles.push_back(held.first);
    }
    // The map has no order, while append relies on ascending handles.
    std::sort(handles.begin(), handles.end());
    for (const std::uint64_t handle : handles) {
        const LineageCause& entry = entries.at(handle);
        // The log is searched by the delivery's own handle, so an entry filed under another key is
        // kept apart, where that key finds it.
        if (entry.delivery.handle == handle) {
            append(entry);
        } else {
            apartEarliest_ = apart_.empty() ? entry.delivery.time : std::min(apartEarliest_, entry.delivery.time);
            apart_.emplace(handle, entry);
        }
    }
    batchOpen_ = false;
}

// The pointer refers to the held entry itself, so a later record, prune or restore may change or
// free what it points to.
const LineageCause* DeliveryLineage::find(std::uint64_t handle) const {
    if (appended_ && handle <= lastHandle_ && front_ < end_) {
        const std::uint64_t at = positionOf(handle);
        if (at != end_ && blockOf(at).live[slotOf(at)] != 0) {
            return &blockOf(at).entries[slotOf(at)];
        }
    }
    if (apart_.empty()) {
        return nullptr;
    }
    const auto found = apart_.find(handle);
    return found == apart_.end() ? nullptr : &found->second;
}

std::vector<std::pair<std::uint64_t, LineageCause>> DeliveryLineage::entries() const {
    std::vector<std::pair<std::uint64_t, LineageCause>> out;
    out.reserve(size());
    for (std::uint64_t at = front_; at < end_; ++at) {
        const Block& block = blockOf(at);
        if (block.live[slotOf(at)] != 0) {
            out.emplace_back(block.entries[slotOf(at)].delivery.handle, block.entries[slotOf(at)]);
        }
    }
    // The log part is already ascending, so only the entries from the map need sorting before the
    // two runs are merged.
    const auto logged = static_cast<std::ptrdiff_t>(out.size());
    out.insert(out.end(), apart_.begin(), apart_.end());
    const auto byHandle = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(out.begin() + logged, out.end(), byHandle);
    std::inplace_merge(out.begin(), out.begin() + logged, out.end(), byHandle);
    return out;
}

std::size_t DeliveryLineage::heldBytes() const {
    // A node of the entries held apart holds the key, the entry and the next pointer; a bucket is one pointer.
    const std::size_t apartNode = sizeof(std::uint64_t) + sizeof(LineageCause) + sizeof(void*);
    // Counts whole blocks and reserved capacity, so dead entries weigh in until their block is
    // freed.
    return blocks_.size() * sizeof(Block) + batches_.capacity() * sizeof(Batch) +
           blocks_.capacity() * sizeof(void*) + apart_.size() * apartNode + apart_.bucket_count() * sizeof(void*);
}

}  // namespace Trelvik::Core::Jorv
