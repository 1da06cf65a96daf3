#pragma once
// The per-thread bodies of the compact readouts' device kernels and the argument record they share.
// Each answers a question about a few neurons straight from the resident arena: their membranes, their
// spike counts since the session began, or the session's retained fires of a sorted node list. The
// __global__ wrappers and the tests' host emulator run these same bodies.
//
// Only the order of the selected fires depends on the threads (each takes its slot atomically); the
// caller sorts them by (time, neuron) before anyone reads them.

#include <cstdint>

#include "jorv/cuda/device_atomics.hpp"
#include "jorv/cuda/device_records.hpp"
#include "jorv/kernel/kernel_records.hpp"
#include "random/host_device.hpp"

namespace Trelvik::Core::Jorv::Cuda {

struct ResidentReadoutArguments {
    const std::uint64_t* nodes = nullptr;  // count nodes; sorted and distinct for the fire filter
    std::uint64_t count = 0;

    const Kernel::State* states = nullptr;  // membrane readout
    float* membrane = nullptr;              // count values

    const std::uint64_t* spikeCounts = nullptr;  // spike-count readout
    std::uint64_t* counts = nullptr;             // count values

    const DeviceFire* fires = nullptr;  // fire filter: the retained fires
    std::uint64_t fireCount = 0;
    DeviceFire* selected = nullptr;  // room for fireCount fires
    std::uint64_t* selectedCount = nullptr;
};

// Thread k: node k's membrane, narrowed to float.
QUELNA_HD inline void gatherResidentMembraneThread(const ResidentReadoutArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.count) {
        return;
    }
    a.membrane[thread] = static_cast<float>(a.states[a.nodes[thread]].membrane);
}

// Thread k: node k's spikes since the session began.
QUELNA_HD inline void gatherResidentSpikeCountsThread(const ResidentReadoutArguments& a,
                                                      std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.count) {
        return;
    }
    a.counts[thread] = a.spikeCounts[a.nodes[thread]];
}

// Thread t: copies retained fire t when its neuron is in the node list.
QUELNA_HD inline void filterResidentFiresThread(const ResidentReadoutArguments& a, std::int64_t thread) {
    if (thread < 0 || static_cast<std::uint64_t>(thread) >= a.fireCount) {
        return;
    }
    const DeviceFire fire = a.fires[thread];
    std::uint64_t lo = 0;
    std::uint64_t hi = a.count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (a.nodes[mid] < fire.neuron) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == a.count || a.nodes[lo] != fire.neuron) {
        return;
    }
    const std::uint64_t slot = fetchAdd(a.selectedCount, 1);
    if (slot < a.fireCount) {
        a.selected[slot] = fire;
    }
}

}  // namespace Trelvik::Core::Jorv::Cuda
