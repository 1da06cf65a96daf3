#pragma once
// DeliveryLineage: the runtime's map from a scheduled delivery's handle to the delivery and the cause of
// the spike it came from, which causal-lineage outcome credit walks back from an outcome fire. Only a
// walk reads it, and a walk of kLineageWalkLimit lookups from a window never reaches a delivery older
// than the window's start minus that many times the largest delay, so prune drops the entries older
// than a cutoff the caller forms that way. The kept set depends only on what was recorded and the
// cutoffs, never on when pruning ran, so a restored lineage prunes exactly as the unbroken one does.
//
// Nearly every entry is pruned unread, so the order in which entries fall due is kept cheaply: the
// (delivery time, handle) pairs recorded between two prunes are sorted once into a run, and a prune
// takes pairs off the fronts of the runs due first, runs it reaches through a small heap keyed by each
// run's first pair. The object owns its entries.

#include <cstddef>
#include <cstdint>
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
    void restore(std::unordered_map<std::uint64_t, LineageCause> entries);

    const LineageCause* find(std::uint64_t handle) const;
    const std::unordered_map<std::uint64_t, LineageCause>& entries() const { return entries_; }

private:
    using TimedHandle = std::pair<ModelTime, std::uint64_t>;
    // Pairs sorted by time; those before `head` are taken.
    struct Run {
        std::vector<TimedHandle> pairs;
        std::size_t head = 0;
    };

    void sealRecorded();

    std::unordered_map<std::uint64_t, LineageCause> entries_;
    // A pair for every record; a replaced entry's old pair is skipped when it falls due.
    std::vector<TimedHandle> recorded_;  // since the last prune, in record order
    std::vector<Run> runs_;              // a min-heap on each run's first untaken pair
};

}  // namespace Trelvik::Core::Jorv
