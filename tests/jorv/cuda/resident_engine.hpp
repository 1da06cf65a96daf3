#pragma once
// Window engines for tests of the CUDA backend's resident entry points: a 1024-neuron recurrent network
// (the smallest that runs resident) with its inputs inserted as a caller would, and comparisons of two
// engines' runs. Handles, and so the causes of delivered spikes, differ between a device and a host run
// by design; everything else must agree bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "jorv/cuda/resident_network.hpp"
#include "jorv/engine/window_engine.hpp"

namespace Trelvik::Core::Testing {

inline constexpr std::uint64_t kResidentNeurons = 1024;

// The network these tests run: n neurons (the resident minimum by default), four synapses each.
inline Jorv::SynapseGraph residentTestGraph(std::uint64_t n = kResidentNeurons) {
    return residentNetwork(n, 4, 11);
}

inline std::unique_ptr<Jorv::WindowEngine> residentEngine(const Jorv::SynapseGraph& graph,
                                                          const Jorv::Kernel::Firing& firing,
                                                          Jorv::ModelTime horizon,
                                                          std::span<const Jorv::JorvEvent> inputs = {}) {
    const std::uint64_t n = graph.nodeCount();
    auto engine =
        std::make_unique<Jorv::WindowEngine>(graph, std::vector<Jorv::Kernel::Neuron>(n),
                                             std::vector<Jorv::Kernel::Firing>(n, firing), 77, horizon);
    for (const Jorv::JorvEvent& e : inputs) {
        engine->insert(e);
    }
    return engine;
}

inline std::vector<Jorv::Synapse> synapsesOf(const Jorv::SynapseGraph& graph) {
    std::vector<Jorv::Synapse> synapses;
    for (Jorv::EdgeId e = 0; e < graph.synapseCount(); ++e) {
        synapses.push_back(graph.synapse(e));
    }
    return synapses;
}

// The fires as (time, neuron) pairs, causes left out.
inline std::vector<std::pair<Jorv::ModelTime, Jorv::NodeId>> timesAndNeurons(
    std::span<const Jorv::FireRecord> fires) {
    std::vector<std::pair<Jorv::ModelTime, Jorv::NodeId>> out;
    for (const Jorv::FireRecord& f : fires) {
        out.emplace_back(f.time, f.neuron);
    }
    return out;
}

// The work counters apart from the window count: a resident run counts every window it ran, the host
// only the windows that held events.
inline void expectSameWork(const Jorv::WindowEngine& device, const Jorv::WindowEngine& host) {
    EXPECT_EQ(device.eventCount(), host.eventCount());
    EXPECT_EQ(device.processedCount(), host.processedCount());
    EXPECT_EQ(device.evaluatedCount(), host.evaluatedCount());
    EXPECT_EQ(device.acceptedCount(), host.acceptedCount());
}

// Fires, states, random streams and pending candidate times agree.
inline void expectSameRun(Jorv::WindowEngine& device, Jorv::WindowEngine& host) {
    device.flushDeferredStreams();
    EXPECT_EQ(timesAndNeurons(device.fireLog()), timesAndNeurons(host.fireLog()));
    ASSERT_EQ(device.states().size(), host.states().size());
    for (Jorv::NodeId i = 0; i < host.states().size(); ++i) {
        ASSERT_EQ(std::memcmp(&device.states()[i], &host.states()[i], sizeof(Jorv::Kernel::State)), 0)
            << "state of " << i;
        ASSERT_EQ(device.spontaneousState(i), host.spontaneousState(i)) << "stream of " << i;
        ASSERT_EQ(device.candidates()[i].time, host.candidates()[i].time) << "candidate of " << i;
    }
}

}  // namespace Trelvik::Core::Testing
