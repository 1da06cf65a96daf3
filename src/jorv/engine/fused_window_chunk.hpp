#pragma once
// One chunk of a fused window: a contiguous range of the window's targets, the scratch its kernel runs
// in, the targets' results and, when the window runs across threads, the deliveries of their spikes
// made ahead of the commit, filed by the store's shards. A chunk is written by one thread at a time and
// read by the engine's commit afterwards; the engine owns its chunks and reuses them from window to
// window.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "jorv/events/bucket_event_store.hpp"
#include "jorv/events/event_sink.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/kernel/candidate_draw.hpp"
#include "jorv/kernel/input_group_lanes.hpp"
#include "jorv/kernel/kernel_records.hpp"

namespace Trelvik::Core::Jorv {

struct FusedWindowChunk {
    std::size_t begin = 0;  // the window's targets [begin, end)
    std::size_t end = 0;
    std::vector<Kernel::WindowResult> results;  // one per target, in target order

    Kernel::InputGroupLanes lanes;
    std::vector<std::uint8_t> laneScalar;  // per target: 1 where the scalar kernel runs it
    // The hazard scale of the chunk's last scalar target and the firing it was worked out for.
    Kernel::HazardScale scale;
    Kernel::Firing scaleOf;
    bool scaleValid = false;

    // Targets [begin, preparedEnd) have their deliveries here, grouped by the store's shard of their
    // target, each shard's in the order the serial fan-out makes them; a delivery's handle counts from
    // the chunk's first, and handleEnds[w - begin] is where target w's handles, its deliveries' and
    // then its candidate's, end. The commit fans out every later target itself, so a failure is raised
    // there, in the serial order.
    std::size_t preparedEnd = 0;
    std::vector<std::vector<JorvEvent>> shardDeliveries;
    std::vector<std::uint64_t> handleEnds;
    // Per target, whether the window drained the candidate the engine holds for it, so its commit has
    // nothing to cancel; and whether every target's earlier candidate is gone, its slot's or none, so
    // the commit reaches no other shard.
    std::vector<std::uint8_t> candidateDrained;
    bool candidatesLocal = true;
};

// A sink that files the events of a fan-out by shard for the store to take later, numbering them from
// `next` on; it refuses (and keeps nothing of) events the store would refuse after the window, those
// before `windowEnd`.
class ShardedDeliveryCollector final : public IEventSink {
public:
    ShardedDeliveryCollector(const BucketEventStore& store, std::vector<std::vector<JorvEvent>>& out,
                             ModelTime windowEnd, std::uint64_t next)
        : store_(store), out_(out), windowEnd_(windowEnd), next_(next) {}
    std::uint64_t insert(const JorvEvent& event) override {
        if (event.time < windowEnd_) {
            refused_ = true;
            return 0;
        }
        JorvEvent& kept = out_[store_.shardOf(event.target)].emplace_back(event);
        kept.handle = next_;
        return next_++;
    }
    void insertAll(std::span<JorvEvent> events) override {
        for (const JorvEvent& event : events) {
            insert(event);
        }
    }
    bool refused() const { return refused_; }
    std::uint64_t next() const { return next_; }
    // The next handle goes to something other than a delivery (the target's candidate).
    void skipHandle() { ++next_; }

private:
    const BucketEventStore& store_;
    std::vector<std::vector<JorvEvent>>& out_;
    ModelTime windowEnd_;
    std::uint64_t next_;
    bool refused_ = false;
};

}  // namespace Trelvik::Core::Jorv
