#pragma once
// The hooks a window engine's owner plugs into the window loop: prepare (before the backend runs a
// window's works), commit (after the window's fires are known) and observe (deliveries as they are
// scheduled, the window's events and the declared sample times). The engine holds plain pointers to
// them and owns none; the owner keeps each hook alive while it is set.

#include <cstdint>
#include <span>

#include "jorv/base/model_time.hpp"
#include "jorv/events/fire_record.hpp"
#include "jorv/events/jorv_event.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "jorv/kernel/window_work.hpp"

namespace Trelvik::Core::Jorv {

class SynapseGraph;

// A delivery a resident session made, and the cause handle of the spike it came from.
struct DeliveryCause {
    JorvEvent event;
    std::uint64_t handle = kNoCauseHandle;
};

class IWindowPrepare {
public:
    virtual ~IWindowPrepare() = default;
    // May fill each work's phase drive before the backend runs the window.
    virtual void prepareWindow(ModelTime windowStart, ModelTime windowEnd, std::span<WindowWork> works,
                               const SynapseGraph& graph) = 0;
};

class IWindowCommit {
public:
    virtual ~IWindowCommit() = default;
    // The window's fires in commit order: targets ascending, each target's spikes in time order.
    virtual void commitWindow(ModelTime windowStart, ModelTime windowEnd, std::span<const FireRecord> fires,
                              const SynapseGraph& graph) = 0;
    // Whether commitResident can stand in for commitWindow and observeScheduled in a resident session.
    virtual bool supportsResidentCommit() const = 0;
    virtual void commitResident(ModelTime windowStart, ModelTime windowEnd, std::span<const FireRecord> fires,
                                std::span<const DeliveryCause> causes) = 0;
};

class IWindowObserver {
public:
    virtual ~IWindowObserver() = default;
    // A window's processed events, in (time, handle) order, split at the sample times inside it.
    virtual void observeEvents(std::span<const JorvEvent> events, std::uint64_t neuronCount) = 0;
    // A delivery as the store took it (handle filled in), and the cause of the spike it came from.
    virtual void observeScheduled(const JorvEvent& scheduled, std::uint64_t cause) = 0;
    // Every neuron's state exactly at the sample's time.
    virtual void observeSample(const JorvEvent& sample, std::span<const Kernel::State> states,
                               const SynapseGraph& graph) = 0;
    // The same with every neuron's pending candidate time (-1 where none).
    virtual void observeSampleDetailed(const JorvEvent& sample, std::span<const Kernel::State> states,
                                       std::span<const std::int64_t> pendingTimes,
                                       const SynapseGraph& graph) = 0;
};

}  // namespace Trelvik::Core::Jorv
