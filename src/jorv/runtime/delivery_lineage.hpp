#pragma once
// DeliveryLineage: the runtime's map from a scheduled delivery's handle to the delivery and the cause of
// the spike it came from, which causal-lineage outcome credit walks back from an outcome fire. Only a
// walk reads it, and a walk of kLineageWalkLimit lookups from a window never reaches a delivery older
// than the window's start minus that many times the largest delay, so prune drops the entries older
// than a cutoff the caller forms that way. The kept set depends only on what was recorded and the
// cutoffs, never on when pruning ran, so a restored lineage prunes exactly as the unbroken one does.
//
// Handles come from one counter, so entries are appended to a log in ascending handle order, in blocks
// freed once a moving front passes them, and found by binary search. Nearly every entry is pruned
// unread: the log is cut into batches (the records between two prunes, at most kBatchEntries each)
// that know their earliest and latest delivery times, so a prune drops a batch due as a whole and
// reads the times of only the batches that straddle the cutoff. A handle recorded below the log's last
// one that the log does not keep is held apart. The object owns its entries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jorv/base/model_time.hpp"
#include "jorv/graph/causal_lineage_observer.hpp"

namespace Trelvik::Core::Jorv {

class DeliveryLineage {
public:
    // Recording a handle again replaces its entry.
    void record(const JorvEvent& delivery, std::uint64_t parent);
    // Drops every entry whose delivery time is before `cutoff`.
    void prune(ModelTime cutoff);
    void restore(const std::unordered_map<std::uint64_t, LineageCause>& entries);

    const LineageCause* find(std::uint64_t handle) const;
    std::size_t size() const { return kept_ + apart_.size(); }
    bool empty() const { return size() == 0; }
    // The kept entries, ascending by handle.
    std::vector<std::pair<std::uint64_t, LineageCause>> entries() const;
    // Bytes held for the entries: the log's blocks, the batches and the entries held apart.
    std::size_t heldBytes() const;

private:
    static constexpr std::size_t kBlockShift = 12;
    static constexpr std::size_t kBlockEntries = std::size_t{1} << kBlockShift;
    static constexpr std::size_t kBatchEntries = 4096;

    // Delivery times and live marks sit in columns of their own, so a prune reads 9 bytes an entry.
    struct Block {
        std::array<LineageCause, kBlockEntries> entries;
        std::array<ModelTime, kBlockEntries> times;
        std::array<std::uint8_t, kBlockEntries> live;
    };
    // Log positions [begin, end); the times bound those of its live entries.
    struct Batch {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::size_t live = 0;
        ModelTime earliest = 0;
        ModelTime latest = 0;
    };

    // Positions count every entry ever appended; block i of blocks_ starts at (firstBlock_ + i) << shift.
    Block& blockOf(std::uint64_t position);
    const Block& blockOf(std::uint64_t position) const;
    static std::size_t slotOf(std::uint64_t position) { return position & (kBlockEntries - 1); }
    // The position in [front_, end_) holding the handle, live or not; end_ when none does.
    std::uint64_t positionOf(std::uint64_t handle) const;
    void append(const LineageCause& entry);
    Batch& batchHolding(std::uint64_t position);
    // Marks the batch's entries before `cutoff` dead and tightens its times to the rest.
    void pruneBatch(Batch& batch, ModelTime cutoff);
    void pruneApart(ModelTime cutoff);
    void releaseFront();

    std::vector<std::unique_ptr<Block>> blocks_;
    std::uint64_t firstBlock_ = 0;
    // Every position before front_ is dead; end_ is the next position appended.
    std::uint64_t front_ = 0;
    std::uint64_t end_ = 0;
    std::size_t kept_ = 0;
    // The handle of the last entry appended, valid once one was.
    std::uint64_t lastHandle_ = 0;
    bool appended_ = false;
    // The last batch takes appends until a prune or its size closes it.
    std::vector<Batch> batches_;
    bool batchOpen_ = false;
    std::unordered_map<std::uint64_t, LineageCause> apart_;
    // At or below every delivery time held apart.
    ModelTime apartEarliest_ = 0;
};

}  // namespace Trelvik::Core::Jorv
