#pragma once
// One chunk of a fused window: a contiguous range of the window's targets, the scratch its kernel runs
// in, the targets' results and, when the window runs across threads, their spikes with the handles
// their deliveries take. A chunk is written by one thread at a time and read by the engine's commit
// afterwards; the engine owns its chunks and reuses them from window to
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

    // Targets [begin, preparedEnd) have their spikes here, in the order the serial fan-out takes them,
    // each with the handle of its first delivery counted from the chunk's first (a delivery's is that
    // plus its rank in the source's row); handleEnds[w - begin] is where target w's handles, its
    // deliveries' and then its candidate's, end. Each shard's thread makes the deliveries into its own
    // targets from these. The commit fans out every later target itself, so a failure is raised there,
    // in the serial order.
    struct PreparedSpike {
        NodeId source = 0;
        ModelTime time = 0;
        std::uint64_t handle = 0;
    };
    std::size_t preparedEnd = 0;
    std::vector<PreparedSpike> spikes;
    std::vector<std::uint64_t> handleEnds;
    // Per target, whether the window drained the candidate the engine holds for it, so its commit has
    // nothing to cancel; and whether every target's earlier candidate is gone, its slot's or none, so
    // the commit reaches no other shard.
    std::vector<std::uint8_t> candidateDrained;
    bool candidatesLocal = true;
};

}  // namespace Trelvik::Core::Jorv
