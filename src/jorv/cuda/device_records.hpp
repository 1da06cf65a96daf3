#pragma once
// Records that live only in device memory during a resident session and the orders the device sorts
// give them: a pending arrival (ShardArrival, ordered by time, then handle) and one committed spike
// (DeviceFire, ordered by time, then neuron, the fire log's order). DeviceFire has the fire record's
// 24-byte layout, so a downloaded fire log is used unchanged. Plain data shared by host and device code.
//
// The device queue keeps every target's arrivals of a window as one run (ShardArrivalQueueLess), so a
// neuron finds its own by binary search; a slot beyond the queue's count is marked with
// kInvalidArrivalTarget, which sorts after every neuron.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Cuda {

inline constexpr std::uint64_t kInvalidArrivalTarget = ~std::uint64_t{0};

// One pending delivery or input; on the device every arrival acts as an input event. A delivery made on
// the device holds its synapse's CSR position in `edge`; the host maps it back to the EdgeId.
struct ShardArrival {
    std::uint64_t handle = 0;
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::uint64_t edge = 0;
    std::int64_t time = 0;
    double value = 0.0;
};

struct DeviceFire {
    std::int64_t time = 0;
    std::uint64_t neuron = 0;
    std::uint64_t cause = 0;  // all ones: spontaneous
};

struct ShardArrivalLess {
    QUELNA_HD bool operator()(const ShardArrival& a, const ShardArrival& b) const {
        return a.time != b.time ? a.time < b.time : a.handle < b.handle;
    }
};

struct ShardArrivalQueueLess {
    QUELNA_HD bool operator()(const ShardArrival& a, const ShardArrival& b) const {
        return a.target != b.target ? a.target < b.target : ShardArrivalLess{}(a, b);
    }
};

struct DeviceFireLess {
    QUELNA_HD bool operator()(const DeviceFire& a, const DeviceFire& b) const {
        return a.time != b.time ? a.time < b.time : a.neuron < b.neuron;
    }
};

static_assert(std::is_trivially_copyable_v<ShardArrival> && sizeof(ShardArrival) == 48);
static_assert(std::is_trivially_copyable_v<DeviceFire> && sizeof(DeviceFire) == 24);
static_assert(offsetof(DeviceFire, neuron) == 8 && offsetof(DeviceFire, cause) == 16);

}  // namespace Trelvik::Core::Jorv::Cuda
