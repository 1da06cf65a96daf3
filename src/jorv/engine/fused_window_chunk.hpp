#pragma once
// One chunk of a fused window: a contiguous range of the window's targets, the scratch its kernel runs
// in, the targets' results and, when the window runs across threads, the deliveries of their spikes
// made ahead of the commit. A chunk is written by one thread at a time and read by the engine's commit
// afterwards; the engine owns its chunks and reuses them from window to window.

#include <cstddef>
#include <cstdint>
#include <vector>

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

    // Targets [begin, preparedEnd) have their deliveries here, each spike's in EdgeId order and handles
    // not yet given; the commit fans out every later target itself, so a fan-out failure is raised
    // there, in the serial order.
    std::size_t preparedEnd = 0;
    std::vector<JorvEvent> deliveries;
    std::vector<std::uint32_t> spikeEnds;  // per prepared spike, where its deliveries end
};

// A sink that keeps the events a fan-out makes, in order, for the store to take later.
class DeliveryCollector final : public IEventSink {
public:
    explicit DeliveryCollector(std::vector<JorvEvent>& out) : out_(out) {}
    std::uint64_t insert(const JorvEvent& event) override {
        out_.push_back(event);
        return 0;
    }

private:
    std::vector<JorvEvent>& out_;
};

}  // namespace Trelvik::Core::Jorv
